// A ws (npm) server that our client connects to. Prints the port, then one
// JSON line per upgrade request and per closed connection; echoes messages.
// Usage: node node_server.js
'use strict';
const WebSocket = require('./load_ws');

const report = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const server = new WebSocket.WebSocketServer({
  host: '127.0.0.1', port: 0, perMessageDeflate: false, maxPayload: 64 * 1024 * 1024,
});
server.on('listening', () => report({ port: server.address().port }));
server.on('connection', (ws, req) => {
  const key = req.headers['sec-websocket-key'] || '';
  report({
    path: req.url, host: req.headers.host, key,
    key_bytes: Buffer.from(key, 'base64').length,
    version: req.headers['sec-websocket-version'],
  });
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  // protocol_error: this server refused a frame (an unmasked one here).
  let refused = false;
  ws.on('error', (err) => { refused = refused || err.code === 'WS_ERR_EXPECTED_MASK'; });
  ws.on('close', (code) => report({ closed: code, protocol_error: refused }));
});
