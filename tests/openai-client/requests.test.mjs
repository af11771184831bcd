// The official openai client through the gateway to the platform's stand-in: images.generate's
// request is converted for the platform and its answer read back as data[0].url; a request the
// platform could not serve is refused by the gateway with a 400 that the client reads as an
// API error naming the member at fault, asked once. The harness (tests/nginx/request_tests.py
// run for the nginx module, tests/openresty/openresty_request_tests.py for resty.corvane's
// serve, tests/python/openai_client_gateway.py for a gateway in Python on the corvane module)
// starts the gateway and the stand-in, and checks every request the stand-in received.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import OpenAI from 'openai';

import { client } from './gateway_client.mjs';

const request = { model: 'dall-e-3', prompt: 'a lighthouse at dawn', size: '1024x1024' };

test('images.generate gets the image the platform generated', async () => {
  const answer = await client('/v1').images.generate(request);
  assert.equal(answer.created, Number(process.env.CORVANE_TEST_CLOCK));
  assert.equal(answer.data.length, 1);
  assert.equal(answer.data[0].url, process.env.CORVANE_IMAGE);
});

const refusals = [
  [{ n: 2 }, 'n', 'n must be 1: the gateway answers with one image, so more would be generated and lost'],
  [{ response_format: 'b64_json' }, 'response_format',
    'response_format must be "url": the platform answers with image addresses only'],
  [{ size: '1024' }, 'size',
    'size must be "auto" or "<width>x<height>" in pixels, such as "1024x1024"'],
];

for (const [change, param, message] of refusals) {
  test(`${param} the platform cannot serve is a 400 that names it, asked once`, async () => {
    const counter = { requests: 0 };
    await assert.rejects(client('/v1', counter).images.generate({ ...request, ...change }), (error) => {
      assert.ok(error instanceof OpenAI.BadRequestError, `not a BadRequestError: ${error}`);
      assert.equal(error.status, 400);
      assert.equal(error.type, 'invalid_request_error');
      assert.equal(error.param, param);
      assert.equal(error.code, null);
      assert.equal(error.message, `400 ${message}`);
      return true;
    });
    assert.equal(counter.requests, 1);
  });
}
