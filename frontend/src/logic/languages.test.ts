import assert from 'node:assert/strict';
import { test } from 'node:test';
import { orderLanguages } from './languages';

const list = ['af', 'de', 'de-de', 'en', 'en-us', 'fr', 'ja', 'zh', 'zh-cn'].map((value) => ({ value, label: value.toUpperCase() }));
const tags = (ls: { value: string }[]) => ls.map((l) => l.value);

test('the system language, English and the page languages lead the list; the rest keeps its order', () => {
  const { common, rest } = orderLanguages(list, 'de_DE.UTF-8');
  assert.deepEqual(tags(common), ['de', 'de-de', 'en', 'zh']);
  assert.deepEqual(tags(rest), ['af', 'en-us', 'fr', 'ja', 'zh-cn']);
});

test('each language once, whatever the system says', () => {
  assert.deepEqual(tags(orderLanguages(list, 'en-US').common), ['en', 'en-us', 'zh']);
  assert.deepEqual(tags(orderLanguages(list, 'zh-CN').common), ['zh', 'zh-cn', 'en']);
  assert.deepEqual(tags(orderLanguages(list, 'xx').common), ['en', 'zh'], 'an unknown system language is left out');
  assert.deepEqual(tags(orderLanguages(list, '').common), ['en', 'zh']);
  const { common, rest } = orderLanguages(list, 'ja');
  assert.equal(common.length + rest.length, list.length);
});
