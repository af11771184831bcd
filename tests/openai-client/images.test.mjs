// The official openai client against the gateway: images.generate reads the module's converted
// answer as it reads any image answer, and the module's 502 as an API error with the plugin's
// text, without retrying it. The harness (tests/nginx/nginx_tests.py run) starts the gateway
// and passes its address and the expected values in the environment.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import OpenAI from 'openai';

import { client, request } from './gateway_client.mjs';

test('images.generate gets the upstream image and the creation time', async () => {
  const answer = await client('/v1').images.generate(request);
  assert.equal(answer.created, Number(process.env.CORVANE_TEST_CLOCK));
  assert.equal(answer.data.length, 1);
  assert.equal(answer.data[0].url, process.env.CORVANE_IMAGE);
});

test('a broken answer is an API error: status 502, the plugin\'s text', async () => {
  const counter = { requests: 0 };
  await assert.rejects(client('/broken/v1', counter).images.generate(request), (error) => {
    assert.ok(error instanceof OpenAI.APIError, `not an APIError: ${error}`);
    assert.equal(error.status, 502);
    assert.equal(error.type, 'response_conversion_error');
    assert.match(error.message, new RegExp(process.env.CORVANE_BROKEN_TEXT));
    return true;
  });
  // x-should-retry: false stops the client's retries of a 5xx
  assert.equal(counter.requests, 1);
});

test('a 502 is asked once even when the upstream said x-should-retry: true', async () => {
  // the upstream's answer carries x-should-retry: true, Retry-After, caching headers and its
  // x-request-id; the module's own 502 carries none of them but the id
  const counter = { requests: 0 };
  await assert.rejects(client('/retrying/v1', counter).images.generate(request), (error) => {
    assert.ok(error instanceof OpenAI.APIError, `not an APIError: ${error}`);
    assert.equal(error.status, 502);
    // the client's headers are a Headers object in its later versions, a plain object before
    const header = (name) =>
      (typeof error.headers?.get === 'function' ? error.headers.get(name) : error.headers?.[name]) ??
      null;
    assert.equal(header('x-should-retry'), 'false');
    assert.equal(header('cache-control'), 'no-store');
    assert.equal(header('retry-after'), null);
    assert.equal(header('set-cookie'), null);
    // but the nginx module keeps the upstream's id of the request, the one a user reports to
    // the platform (its harness names the id the upstream sent; resty.corvane's does not)
    if (process.env.CORVANE_RETRYING_REQUEST_ID) {
      assert.equal(error.requestID, process.env.CORVANE_RETRYING_REQUEST_ID);
    }
    return true;
  });
  assert.equal(counter.requests, 1);
});
