// The official openai client on the platform's own errors through the gateway: with a provider
// (corvane_upstream_errors openai, the default) it reads the platform's status, message, code
// and request id (without the module it finds none of them: "400 status code (no body)"); and
// it retries each error exactly as often as it retries the same error reaching it unchanged,
// without a provider. The harness (tests/nginx/nginx_tests.py run)
// starts the gateway and passes the platform's errors in the environment.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import OpenAI from 'openai';

import { client, request } from './gateway_client.mjs';

const platformErrors = JSON.parse(process.env.CORVANE_PLATFORM_ERRORS);
const types = { 400: 'invalid_request_error', 429: 'rate_limit_error', 500: 'server_error' };

// The failure of a request to `path`, and how many requests the client made for it.
async function failure(path) {
  const counter = { requests: 0 };
  try {
    await client(path, counter).images.generate(request);
  } catch (error) {
    return { error, requests: counter.requests };
  }
  assert.fail(`${path}: images.generate did not fail`);
}

for (const [status, [code, message, requestId]] of Object.entries(platformErrors)) {
  test(`the platform's ${status} reads as an API error with its message, code and request id`, async () => {
    const translated = await failure(`/convert/platform-${status}/v1`);
    const own = await failure(`/plain/platform-${status}/v1`);

    assert.ok(translated.error instanceof OpenAI.APIError, `not an APIError: ${translated.error}`);
    assert.equal(translated.error.status, Number(status));
    assert.equal(translated.error.message, `${status} ${message}`);
    assert.equal(translated.error.code, code);
    assert.equal(translated.error.type, types[status]);
    assert.equal(translated.error.requestID, requestId);

    // the platform's own shape, as this client reads it without the module: it finds no
    // "error" object in the body, so neither the message, the code, the type nor the request id
    assert.equal(own.error.status, Number(status));
    assert.equal(own.error.message, `${status} status code (no body)`);
    assert.equal(own.error.code, undefined);
    assert.equal(own.error.type, undefined);
    assert.ok(!own.error.requestID, `a request id without the module: ${own.error.requestID}`);

    // the same retries: none for a 400, two for a 429 and a 500
    assert.equal(translated.requests, own.requests);
    assert.equal(translated.requests, Number(status) === 400 ? 1 : 3);
  });
}
