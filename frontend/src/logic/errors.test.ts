import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CLIENT_CODES, errorSentence, isCancellation, parseError, signInMayHelp } from './errors';
import { translator, type TextKey } from '../i18n';

const rec = { message: 'boom', httpCode: 0, serverCode: '', clientCode: 'networkError', needCookie: false };

test('error text of a task event: bare record, prefixed record, nested braces, plain text', () => {
  assert.equal(parseError(JSON.stringify(rec)).code, 'networkError');
  const prefixed = parseError(`download: ${JSON.stringify({ ...rec, clientCode: 'diskFullError', detail: { path: '/a{b}' } })}: write failed`);
  assert.equal(prefixed.code, 'diskFullError');
  assert.deepEqual(prefixed.detail, { path: '/a{b}' });
  const cookie = parseError(JSON.stringify({ ...rec, clientCode: 'extractError', needCookie: true }));
  assert.equal(cookie.needCookie, true);
  const plain = parseError('dial tcp: connection refused');
  assert.equal(plain.code, '');
  assert.equal(plain.message, 'dial tcp: connection refused');
  // Braces that are not a record are text.
  assert.equal(parseError('bad {json').code, '');
  assert.equal(parseError('{"a":1} then').code, '');
});

test('error objects from calls and odd values', () => {
  assert.equal(parseError(rec).code, 'networkError');
  assert.equal(parseError(undefined).message, '');
  assert.equal(parseError(new Error('x')).message, 'x');
});

test('cancellations are recognised', () => {
  assert.ok(isCancellation(parseError(JSON.stringify({ ...rec, clientCode: 'downloadCanceledError' }))));
  assert.ok(isCancellation(parseError(JSON.stringify({ ...rec, clientCode: 'convertCancelError' }))));
  assert.ok(!isCancellation(parseError(JSON.stringify(rec))));
});

test('every client code has its own text in English and Chinese', () => {
  for (const lang of ['en', 'zh'] as const) {
    const t = translator(lang);
    const seen = new Set<string>();
    for (const code of CLIENT_CODES) {
      const key = `code.${code}` as TextKey;
      const text = t(key);
      assert.notEqual(text, key, `${lang}: no text for ${code}`);
      assert.ok(text.trim().length >= 4, `${lang}: text for ${code} is too short`);
      assert.ok(!seen.has(text), `${lang}: ${code} shares its text with another code`);
      seen.add(text);
    }
  }
});

const failure = (clientCode: string, extra: Record<string, unknown> = {}) => parseError(JSON.stringify({ ...rec, clientCode, ...extra }));

test('causes read as plain sentences, with the status, address or host they name', () => {
  const en = translator('en');
  const cases: [ReturnType<typeof failure>, string][] = [
    [failure('noMediaFound'), 'No video, audio or picture was found on this page.'],
    [failure('unsupportedLink'), 'This link is not supported.'],
    [failure('serverError', { httpCode: 403 }), 'The server refused access (403).'],
    [failure('serverError', { detail: 404 }), 'The page was not found (404).'],
    [failure('serverError', { detail: '503' }), 'The server failed (503).'],
    [failure('serverError', { httpCode: 500 }), 'The server failed (500).'],
    [failure('serverError', { httpCode: 429 }), 'The server answered with an error (429).'],
    [failure('connectionRefusedError', { detail: 'media.example:8443' }), 'Cannot connect to media.example:8443.'],
    [failure('hostNotFoundError', { detail: 'nowhere.example' }), 'Host not found: nowhere.example.'],
  ];
  for (const [err, text] of cases) {
    const s = errorSentence(err);
    assert.ok(s, `no sentence for ${err.code}`);
    assert.equal(en(s.key, s.params), text);
  }
  const zh = translator('zh');
  const s = errorSentence(failure('serverError', { httpCode: 502 }))!;
  assert.match(zh(s.key, s.params), /502/);
  assert.equal(errorSentence(parseError('dial tcp: refused')), null, 'text without a code has no sentence');
});

test('the cookie box only for causes that signing in can fix', () => {
  const cookie = { needCookie: true };
  assert.equal(signInMayHelp(failure('extractError', cookie)), true);
  assert.equal(signInMayHelp(failure('serverError', { ...cookie, httpCode: 403 })), true);
  assert.equal(signInMayHelp(failure('extractError')), false, 'no cookie asked for');
  for (const code of ['noMediaFound', 'connectionRefusedError', 'hostNotFoundError', 'networkError', 'connectTimeoutError']) {
    assert.equal(signInMayHelp(failure(code, cookie)), false, code);
  }
  assert.equal(signInMayHelp(failure('serverError', { ...cookie, httpCode: 502 })), false);
  assert.equal(signInMayHelp(null), false);
});
