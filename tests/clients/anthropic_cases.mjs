// Drives the official Anthropic SDK against a running gateway for one case a client would
// notice. Usage: node anthropic_cases.mjs <base-url> <model> <stream|whole>
// Prints one JSON line as its last line: what the SDK returned, or the error it raised (its
// class, status, type and message). Exits 0 either way; 1 only when the script itself fails.
import Anthropic from '@anthropic-ai/sdk';

const [baseUrl, model, mode] = process.argv.slice(2);
const client = new Anthropic({ baseURL: baseUrl, apiKey: 'client-key', maxRetries: 0 });
const request = { model, max_tokens: 64, messages: [{ role: 'user', content: 'hi' }] };

function text(message) {
  return message.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

function summary(message, extra = {}) {
  return {
    id: message.id,
    text: text(message),
    stop: message.stop_reason,
    blocks: message.content.map((b) => b.type),
    usage: message.usage,
    ...extra,
  };
}

async function run() {
  if (mode === 'whole') return summary(await client.messages.create(request));
  const stream = client.messages.stream(request);
  let deltas = '';
  stream.on('text', (piece) => { deltas += piece; });
  const final = await stream.finalMessage();
  return summary(final, { deltas });
}

try {
  console.log(JSON.stringify({ ok: await run() }));
} catch (error) {
  if (!(error instanceof Anthropic.APIError)) {
    console.error(String(error?.stack ?? error));
    process.exit(1);
  }
  console.log(JSON.stringify({
    error: {
      class: error.constructor.name,
      status: error.status ?? null,
      type: error.error?.error?.type ?? null,
      message: error.error?.error?.message ?? null,
    },
  }));
}
