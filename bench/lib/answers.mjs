// The fixed answers of the benchmarks' fake upstreams, in OpenAI's shape.
export const created = 1714557600;

export const completion = JSON.stringify({
  id: 'chatcmpl-bench',
  object: 'chat.completion',
  created,
  model: 'bench-model',
  choices: [
    { index: 0, message: { role: 'assistant', content: 'Hello from the bench upstream.' }, finish_reason: 'stop' },
  ],
  usage: { prompt_tokens: 5, completion_tokens: 6, total_tokens: 11 },
});

// One server-sent event of a streamed answer.
export const event = (delta, finish = null) =>
  `data: ${JSON.stringify({ id: 'chatcmpl-bench', object: 'chat.completion.chunk', created, model: 'bench-model', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;

// A whole streamed answer at once.
export const fastStream =
  ['Hello', ' from', ' the', ' bench', ' upstream.'].map((c) => event({ content: c })).join('') +
  event({}, 'stop') +
  'data: [DONE]\n\n';

export const modelList = (ids) =>
  JSON.stringify({ object: 'list', data: ids.map((id) => ({ id, object: 'model', created, owned_by: 'bench' })) });
