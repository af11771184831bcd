// The official openai client pointed at the gateway that the harness started (its address in
// CORVANE_GATEWAY), and the image request every test makes.
import OpenAI from 'openai';

const gateway = process.env.CORVANE_GATEWAY;
export const request = { model: 'image-gen-plus', prompt: 'a lighthouse at dawn', size: '1024x1024' };

// A client of the gateway's `path`. Its own retries stay on (two by default); its fetch counts
// the requests it makes in `counter.requests`.
export function client(path, counter = { requests: 0 }) {
  return new OpenAI({
    apiKey: 'sk-client-test',
    baseURL: `${gateway}${path}`,
    timeout: 30000,
    fetch: (url, init) => {
      counter.requests += 1;
      return fetch(url, init);
    },
  });
}
