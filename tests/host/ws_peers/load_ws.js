// The ws package from this folder's node_modules, or a clear exit naming
// what to install.
'use strict';
try {
  module.exports = require('ws');
} catch (e) {
  console.error('the npm package ws is missing: run scripts/install-deps.sh (npm ci in tests/host/ws_peers)');
  process.exit(3);
}
