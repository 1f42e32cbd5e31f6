// @ts-check
// Ready-to-copy set-ups of the clients that speak the gateway's OpenAI and
// Ollama surfaces, for a gateway at a given base URL.

/** Stands for the operator's access key in the examples. */
export const ACCESS_KEY_PLACEHOLDER = "YOUR_ACCESS_KEY";

/**
 * @typedef {object} ClientExample
 * @property {string} title
 * @property {string} text the whole example, lines joined by line feeds
 * @property {string} copyLabel
 */

/**
 * The client examples for a gateway at `baseUrl`. With `needsKey` (the
 * gateway listens beyond this machine, or the panel itself uses a key),
 * every client that can send a key sends the placeholder; otherwise the
 * SDKs, which insist on some key, get one the gateway ignores.
 * @param {string} baseUrl
 * @param {boolean} needsKey
 * @returns {ClientExample[]}
 */
export function clientExamples(baseUrl, needsKey) {
  const sdkKey = needsKey ? ACCESS_KEY_PLACEHOLDER : "unused";
  const keyNote = needsKey
    ? "Replace YOUR_ACCESS_KEY with an access key of this gateway."
    : "The gateway on this machine needs no key; the SDK wants one, so any text will do.";
  const python = [
    `from openai import OpenAI`,
    ``,
    `# ${keyNote}`,
    `client = OpenAI(base_url="${baseUrl}/v1", api_key="${sdkKey}")`,
    ``,
    `reply = client.chat.completions.create(`,
    `    model="auto",`,
    `    messages=[{"role": "user", "content": "Hello from QZ Arvex"}],`,
    `)`,
    `print(reply.choices[0].message.content)`,
  ];
  const javascript = [
    `import OpenAI from "openai";`,
    ``,
    `// ${keyNote}`,
    `const client = new OpenAI({ baseURL: "${baseUrl}/v1", apiKey: "${sdkKey}" });`,
    ``,
    `const reply = await client.chat.completions.create({`,
    `  model: "auto",`,
    `  messages: [{ role: "user", content: "Hello from QZ Arvex" }],`,
    `});`,
    `console.log(reply.choices[0].message.content);`,
  ];
  /**
   * @param {string} path
   * @param {string[]} body the JSON body's lines
   */
  const curl = (path, body) => [
    `curl ${baseUrl}${path} \\`,
    `-H "Content-Type: application/json" \\`,
    ...(needsKey ? [`-H "Authorization: Bearer ${ACCESS_KEY_PLACEHOLDER}" \\`] : []),
    `-d '{`,
    ...body,
    `}'`,
  ];
  const chat = curl("/v1/chat/completions", [`  "model": "auto",`, `  "messages": [{"role": "user", "content": "Hello from QZ Arvex"}]`]);
  const embeddings = curl("/v1/embeddings", [`  "model": "auto",`, `  "input": "Hello from QZ Arvex"`]);
  const ollama = [
    `export OLLAMA_HOST=${baseUrl}`,
    ...(needsKey ? [`# Ollama clients send no key: a gateway that asks for one refuses them.`] : []),
    `ollama list`,
  ];
  return [
    { title: "OpenAI SDK (Python)", text: python.join("\n"), copyLabel: "Copy Python SDK" },
    { title: "OpenAI SDK (JavaScript)", text: javascript.join("\n"), copyLabel: "Copy JavaScript SDK" },
    { title: "cURL: Chat Completions", text: chat.join("\n"), copyLabel: "Copy Chat Completions" },
    { title: "cURL: Embeddings", text: embeddings.join("\n"), copyLabel: "Copy Embeddings" },
    { title: "Ollama Clients", text: ollama.join("\n"), copyLabel: "Copy Ollama Setup" },
  ];
}

const LOOPBACK = /^(localhost|127\.\d+\.\d+\.\d+|::1|\[::1\])$/;

/**
 * Whether clients on other machines can reach a gateway listening on `host`.
 * @param {unknown} host
 * @returns {boolean}
 */
export function listensBeyondLoopback(host) {
  return typeof host === "string" && host !== "" && !LOOPBACK.test(host);
}
