// A ws (npm) client that takes binary messages from our server and checks
// every byte: message k of a connection has byte i = (i * 131 + 7 + k) & 255.
// Prints one JSON object.
//   node node_bulk_client.js PORT sizes N...
//     asks for one message of each size in turn (the text "N k"), each once
//     the one before has come; the last is expected to end the connection
//     with a close frame instead.
//   node node_bulk_client.js PORT paused
//     says "bulk", then reads nothing (printing {"paused": true}) until a
//     line comes on its standard input; then takes every message up to the
//     close.
'use strict';
const openWs = require('./open_ws');

const url = `ws://127.0.0.1:${process.argv[2]}/bulk`;
const mode = process.argv[3];

function intact(data, k) {
  for (let i = 0; i < data.length; ++i) {
    if (data[i] !== ((i * 131 + 7 + k) & 255)) return false;
  }
  return true;
}

// The next message, or the close code when the connection ends first.
function next(ws) {
  return new Promise((resolve) => {
    const onMessage = (data, isBinary) => {
      ws.off('close', onClose);
      resolve({ data, isBinary });
    };
    const onClose = (code) => {
      ws.off('message', onMessage);
      resolve({ code });
    };
    ws.once('message', onMessage);
    ws.once('close', onClose);
  });
}

async function sizes(ws, list) {
  const out = { messages: [] };
  for (let k = 0; k < list.length; ++k) {
    ws.send(`${list[k]} ${k}`);
    const m = await next(ws);
    if (m.code !== undefined) {
      out.close_code = m.code;
      out.closed_after = k;
      break;
    }
    out.messages.push({ size: m.data.length, binary: m.isBinary, intact: intact(m.data, k) });
  }
  return out;
}

function paused(ws) {
  return new Promise((resolve) => {
    const got = [];
    ws.on('message', (data, isBinary) => got.push({ size: data.length, intact: isBinary && intact(data, got.length) }));
    ws.once('close', (code) => {
      resolve({
        messages: got.length,
        intact: got.every((m) => m.intact),
        sizes: [...new Set(got.map((m) => m.size))],
        close_code: code,
      });
    });
    ws.send('bulk', () => {
      ws.pause();
      console.log(JSON.stringify({ paused: true }));
      process.stdin.once('data', () => ws.resume());
    });
  });
}

async function main() {
  const ws = await openWs(url);
  ws.on('error', () => {});  // the server drops the connection after its close
  const out = mode === 'sizes' ? await sizes(ws, process.argv.slice(4).map(Number)) : await paused(ws);
  console.log(JSON.stringify(out));
  process.exit(0);
}

main().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
