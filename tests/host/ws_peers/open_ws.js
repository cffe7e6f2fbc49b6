// Opens a ws (npm) client on `url` without compression, taking messages up
// to 64 MiB: a promise of the open socket.
'use strict';
const WebSocket = require('./load_ws');

module.exports = function open(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 64 * 1024 * 1024 });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
};
