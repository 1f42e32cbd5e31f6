// One HTTP request exactly as given: the path is sent unnormalised (fetch
// would resolve "..") and the Host and Origin headers are ours to choose.
// address is where to connect (default loopback).

import http from 'node:http';

// localAddress: the source address to connect from (e.g. 127.0.0.2, a peer
// outside local_networks); onResponse: called with the head as it arrives.
export function rawRequest(
  gw,
  {
    method = 'GET',
    path = '/',
    headers = {},
    body,
    address = '127.0.0.1',
    localAddress,
    onResponse,
    timeoutMs = 10000,
  } = {},
) {
  return new Promise((resolve, reject) => {
    const payload =
      body === undefined ? undefined : typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
    const allHeaders = { ...headers };
    if (payload !== undefined && !Object.keys(allHeaders).some((h) => h.toLowerCase() === 'content-type')) {
      allHeaders['Content-Type'] = 'application/json';
    }
    const req = http.request(
      {
        host: address,
        port: gw.port,
        localAddress,
        method,
        path,
        headers: allHeaders,
        agent: false,
        setHost: !('Host' in headers),
      },
      (res) => {
        onResponse?.(res);
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json = null;
          try {
            json = JSON.parse(text);
          } catch {
            // not JSON: callers assert on json where they need it
          }
          resolve({ status: res.statusCode, headers: res.headers, text, json });
        });
        res.on('error', reject);
      },
    );
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`${method} ${path} timed out`)));
    req.on('error', reject);
    if (payload !== undefined) req.write(payload);
    req.end();
  });
}
