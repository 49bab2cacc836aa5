// Drives the official Anthropic SDK against a running gateway: messages whole and streamed,
// and the model list. Usage: node anthropic_client.mjs <base-url> <model>
// Prints one JSON line with what the SDK parsed; exits 1 on any error.
import Anthropic from '@anthropic-ai/sdk';

const [baseUrl, model] = process.argv.slice(2);
const client = new Anthropic({ baseURL: baseUrl, apiKey: 'client-key', maxRetries: 0 });
const request = {
  model,
  max_tokens: 64,
  system: 'be brief',
  messages: [{ role: 'user', content: 'hi' }],
};

function text(message) {
  return message.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

async function main() {
  const whole = await client.messages.create(request);

  const stream = client.messages.stream(request);
  let deltas = '';
  stream.on('text', (piece) => { deltas += piece; });
  const final = await stream.finalMessage();

  const models = await client.models.list();
  console.log(JSON.stringify({
    message: text(whole),
    message_stop: whole.stop_reason,
    message_tokens: whole.usage.output_tokens,
    stream: text(final),
    stream_deltas: deltas,
    stream_stop: final.stop_reason,
    stream_tokens: final.usage.output_tokens,
    models: models.data.map((m) => m.id),
  }));
}

main().catch((error) => {
  console.error(String(error?.stack ?? error));
  process.exit(1);
});
