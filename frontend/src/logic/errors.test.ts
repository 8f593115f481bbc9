import assert from 'node:assert/strict';
import { test } from 'node:test';
import { CLIENT_CODES, isCancellation, parseError } from './errors';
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
