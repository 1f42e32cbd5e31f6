// A keep-alive upstream on loopback that answers with raw bytes, for
// answers a well-behaved server library would not send: interim answers
// before the real one, heads that drip, bodies past every bound.
//
//   const up = await startRawUpstream(async (request, socket) => '...bytes...');
//
// `respond` gets each request ({ method, path, headers, body, json }) in the
// order it arrives on its connection and returns the bytes to write (a
// string or Buffer), or writes to the socket itself and returns nothing.
// Requests on one connection are answered one after the other.

import net from 'node:net';

export function okJson(value, status = '200 OK') {
  const text = JSON.stringify(value);
  return `HTTP/1.1 ${status}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(text)}\r\n\r\n${text}`;
}

export function openaiModelList(ids) {
  return okJson({ object: 'list', data: ids.map((id) => ({ id, object: 'model', created: 1, owned_by: 'raw' })) });
}

function parseRequest(buffer) {
  const headEnd = buffer.indexOf('\r\n\r\n');
  if (headEnd < 0) return null;
  const lines = buffer.subarray(0, headEnd).toString('latin1').split('\r\n');
  const [method, path] = lines[0].split(' ');
  const headers = {};
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const length = Number(headers['content-length'] ?? 0);
  if (buffer.length < headEnd + 4 + length) return null;
  const body = buffer.subarray(headEnd + 4, headEnd + 4 + length).toString('utf8');
  let json = null;
  try {
    json = body ? JSON.parse(body) : null;
  } catch {
    // not JSON: left null
  }
  return { request: { method, path, headers, body, json }, rest: buffer.subarray(headEnd + 4 + length) };
}

export async function startRawUpstream(respond) {
  const sockets = new Set();
  const state = { connections: 0, requests: [] };
  const server = net.createServer((socket) => {
    state.connections += 1;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let buffer = Buffer.alloc(0);
    let busy = Promise.resolve();
    socket.on('data', (data) => {
      buffer = Buffer.concat([buffer, data]);
      for (let parsed = parseRequest(buffer); parsed; parsed = parseRequest(buffer)) {
        buffer = parsed.rest;
        const { request } = parsed;
        state.requests.push(request);
        busy = busy.then(async () => {
          if (socket.destroyed) return;
          const bytes = await respond(request, socket);
          if (bytes !== undefined && !socket.destroyed) socket.write(bytes);
        });
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    baseUrl: `http://127.0.0.1:${port}/v1`,
    get connections() {
      return state.connections;
    },
    get requests() {
      return state.requests;
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
