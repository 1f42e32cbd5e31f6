// Loopback ports for the node tests and benchmarks.

import net from 'node:net';

// A port that was free a moment ago: bound to port 0 and closed again. Until
// someone listens on it, connections to it are refused.
export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}
