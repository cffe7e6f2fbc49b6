// A ws (npm) client run against our server, which echoes every message.
// Prints one JSON object with what it saw. Usage: node node_client.js PORT
'use strict';
const openWs = require('./open_ws');

const url = `ws://127.0.0.1:${process.argv[2]}/session`;

function next(ws) {
  return new Promise((resolve) => ws.once('message', (data, isBinary) => resolve({ data, isBinary })));
}

function closed(ws) {
  return new Promise((resolve) => ws.once('close', (code) => resolve(code)));
}

async function main() {
  const out = {};
  const a = await openWs(url);
  const b = await openWs(url);
  a.on('close', () => {});
  a.on('error', () => {});
  // ws passes the close frame's code; 1005 when the frame had none, 1006 without any frame.
  const aClosed = closed(a);

  const text = 'h\u00e9llo, w\u00f6rld';
  a.send(text);
  let m = await next(a);
  out.text = !m.isBinary && m.data.toString('utf8') === text;

  const blob = Buffer.alloc(256 * 64);
  for (let i = 0; i < blob.length; ++i) blob[i] = i & 255;
  a.send(blob);
  m = await next(a);
  out.binary = m.isBinary && Buffer.compare(m.data, blob) === 0;

  a.send('frag', { fin: false });
  a.send('ment', { fin: false });
  a.send('ed', { fin: true });
  m = await next(a);
  out.fragments = !m.isBinary && m.data.toString('utf8') === 'fragmented';
  a.send(Buffer.from([0, 1]), { binary: true, fin: false });
  a.send(Buffer.from([2]), { binary: true, fin: true });
  m = await next(a);
  out.binary_fragments = m.isBinary && Buffer.compare(m.data, Buffer.from([0, 1, 2])) === 0;

  const pong = new Promise((resolve) => a.once('pong', (data) => resolve(data)));
  a.ping(Buffer.from('0123456789'));
  out.pong = (await pong).toString() === '0123456789';

  const big = Buffer.alloc(4 * 1024 * 1024, 7);
  a.send(big);
  m = await next(a);
  out.big = m.isBinary && Buffer.compare(m.data, big) === 0;

  a.send(Buffer.concat([big, Buffer.from('!')]));
  out.oversize_code = await aClosed;

  b.send('still here');
  m = await next(b);
  out.other_goes_on = m.data.toString('utf8') === 'still here';
  const bClosed = closed(b);
  b.close();
  out.close_code = await bClosed;
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
