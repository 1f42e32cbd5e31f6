// The page scheme as the page itself sees it: each path fetched from the
// page origin, with status, type, headers and which document came back.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchApp, PAGE_ORIGIN } from '#test-lib/rig.mjs';

async function fetchFromPage(driver, url) {
  return driver.executeAsyncScript(
    `const [url, done] = arguments;
     fetch(url).then(async (response) => done({
       status: response.status,
       headers: Object.fromEntries(response.headers),
       body: await response.text(),
     })).catch((error) => done({ error: String(error) }));`,
    url,
  );
}

describe('page scheme', () => {
  let app;
  const documents = {};

  before(async () => {
    app = await launchApp();
    for (const name of ['index.html', 'main.js', 'style.css']) {
      documents[name] = (await fetchFromPage(app.driver, `${PAGE_ORIGIN}/${name}`)).body;
    }
  });
  after(async () => {
    await app?.quit();
  });

  const cases = [
    { url: PAGE_ORIGIN, type: 'text/html', document: 'index.html' },
    { url: `${PAGE_ORIGIN}/`, type: 'text/html', document: 'index.html' },
    { url: `${PAGE_ORIGIN}/index.html`, type: 'text/html', document: 'index.html' },
    { url: `${PAGE_ORIGIN}/main.js`, type: 'text/javascript', document: 'main.js' },
    { url: `${PAGE_ORIGIN}/main.js?v=2#top`, type: 'text/javascript', document: 'main.js' },
    { url: `${PAGE_ORIGIN}/style.css`, type: 'text/css', document: 'style.css' },
    { url: `${PAGE_ORIGIN}/style.css/`, type: 'text/css', document: 'style.css' },
    { url: `${PAGE_ORIGIN}/%73tyle.css`, type: 'text/css', document: 'style.css' },
    { url: `${PAGE_ORIGIN}/dashboard`, type: 'text/html', document: 'index.html' },
    { url: `${PAGE_ORIGIN}/missing.js`, type: 'text/html', document: 'index.html' },
    { url: `${PAGE_ORIGIN}/MAIN.JS`, type: 'text/html', document: 'index.html' },
    { url: `${PAGE_ORIGIN}/nested/deeper/page`, type: 'text/html', document: 'index.html' },
    // Another host on the page scheme is a cross-origin request: the body is
    // readable only because the origin header names the page origin, and
    // the page sees only the safelisted Content-Type.
    { url: 'arvex://elsewhere/main.js', type: 'text/html', document: 'index.html', crossOrigin: true },
  ];

  test("the panel's documents are served and distinct", () => {
    assert.match(documents['index.html'], /<!DOCTYPE html>/i);
    assert.match(documents['index.html'], /id="page-content"/);
    assert.match(documents['main.js'], /API_BASE/);
    assert.notEqual(documents['style.css'], documents['index.html']);
  });

  for (const { url, type, document, crossOrigin } of cases) {
    test(`${url} answers ${document} as ${type}`, async () => {
      const response = await fetchFromPage(app.driver, url);
      assert.equal(response.error, undefined, response.error);
      assert.equal(response.status, 200);
      assert.equal(response.body, documents[document]);
      // Exactly the origin and type headers: no policy, no caching headers.
      const expected = crossOrigin
        ? { 'content-type': type }
        : { 'access-control-allow-origin': PAGE_ORIGIN, 'content-type': type };
      assert.deepEqual(response.headers, expected);
    });
  }

  test("the frame's module script ran under the secure page origin", async () => {
    const state = await app.driver.executeScript(
      'return { origin: location.origin, href: location.href, secure: isSecureContext, ' +
        "filled: document.getElementById('page-content').children.length > 0 };",
    );
    assert.equal(state.href, PAGE_ORIGIN);
    assert.equal(state.secure, true);
    assert.equal(state.filled, true);
  });
});
