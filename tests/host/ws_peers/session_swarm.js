// Many ws (npm) clients join our host server at once: each says hello as
// soon as it is open. Prints one JSON object (participant numbers, welcomes
// per client, milliseconds until the last welcome), then keeps every
// connection open until it is ended.
// Usage: node session_swarm.js PORT COUNT
'use strict';
const WebSocket = require('./load_ws');

const port = process.argv[2];
const count = Number(process.argv[3]);
const start = Date.now();
const welcomes = new Array(count).fill(0);
const numbers = [];
let last = 0;
let done = false;

function finish() {
  if (done) return;
  done = true;
  // A little longer, so that a second welcome to anyone would be counted.
  setTimeout(() => {
    console.log(JSON.stringify({ numbers, welcomes, ms: last - start }));
  }, 300);
}

for (let i = 0; i < count; ++i) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`, { perMessageDeflate: false });
  ws.on('open', () => {
    ws.send(JSON.stringify({ type: 'hello', protocol: 'zembrat/world', version: 2, name: `swarm${i}` }));
  });
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const m = JSON.parse(data.toString('utf8'));
    if (m.type !== 'welcome') return;
    welcomes[i] += 1;
    if (welcomes[i] === 1) {
      numbers.push(m.participant);
      last = Date.now();
      if (numbers.length === count) finish();
    }
  });
  ws.on('error', (e) => console.error(`client ${i}: ${e.message}`));
}
setTimeout(finish, 10000);
