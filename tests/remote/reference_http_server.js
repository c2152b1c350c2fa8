// A plain Node.js HTTP server, its parser at its defaults: every request it sees is answered
// 200 "seen" at once, and whatever its parser refuses 400, also after an answer (where Node.js
// itself would close in silence). Prints its port.
'use strict';
const http = require('http');

const server = http.createServer((req, res) => {
  res.end('seen');
  req.resume();
});
// A request to change protocols is one request; the connection is not read on.
server.on('upgrade', (req, socket) => {
  socket.end('HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nseen');
});
// Bytes after a request that closes the connection are no request of their own.
server.on('clientError', (err, socket) => {
  if (socket.writable && err.code !== 'HPE_CLOSED_CONNECTION') socket.end('HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n');
  else socket.destroy();
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
// Ends with the test that started it.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
