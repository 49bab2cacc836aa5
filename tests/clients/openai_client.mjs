// Drives the official OpenAI SDK against a running gateway: chat completions and responses,
// whole and streamed. Usage: node openai_client.mjs <base-url> <model>
// Prints one JSON line with what the SDK parsed; exits 1 on any error.
import OpenAI from 'openai';

const [baseUrl, model] = process.argv.slice(2);
const client = new OpenAI({ baseURL: `${baseUrl}/v1`, apiKey: 'client-key', maxRetries: 0 });
const messages = [{ role: 'user', content: 'hi' }];

async function main() {
  const whole = await client.chat.completions.create({ model, messages });

  let streamedText = '';
  let streamedUsage = null;
  const stream = await client.chat.completions.create({
    model, messages, stream: true, stream_options: { include_usage: true },
  });
  for await (const chunk of stream) {
    streamedText += chunk.choices[0]?.delta?.content ?? '';
    if (chunk.usage) streamedUsage = chunk.usage;
  }

  const response = await client.responses.create({ model, input: 'hi' });

  let responseDeltas = '';
  let completed = null;
  const events = await client.responses.create({ model, input: 'hi', stream: true });
  for await (const event of events) {
    if (event.type === 'response.output_text.delta') responseDeltas += event.delta;
    if (event.type === 'response.completed') completed = event.response;
  }

  const models = await client.models.list();
  console.log(JSON.stringify({
    chat: whole.choices[0].message.content,
    chat_tokens: whole.usage.total_tokens,
    chat_stream: streamedText,
    chat_stream_tokens: streamedUsage?.total_tokens ?? null,
    responses: response.output_text,
    responses_stream: responseDeltas,
    responses_stream_tokens: completed?.usage?.total_tokens ?? null,
    models: models.data.map((m) => m.id),
  }));
}

main().catch((error) => {
  console.error(String(error?.stack ?? error));
  process.exit(1);
});
