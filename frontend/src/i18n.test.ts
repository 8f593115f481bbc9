import assert from 'node:assert/strict';
import { test } from 'node:test';
import { dirOf, fillText, langOf, LANGUAGES, placeholdersOf, textTables, translator, type TextKey } from './i18n';

test('every language has exactly the keys of English, with the same placeholders', () => {
  const tables = textTables();
  const en = tables.en!;
  const enKeys = Object.keys(en).sort();
  for (const { code } of LANGUAGES) {
    const table = tables[code];
    assert.ok(table, `${code}: no texts`);
    const keys = Object.keys(table).sort();
    assert.deepEqual(
      enKeys.filter((k) => !(k in table)),
      [],
      `${code} lacks these keys`,
    );
    assert.deepEqual(
      keys.filter((k) => !(k in en)),
      [],
      `${code} has keys English lacks`,
    );
    for (const key of enKeys as TextKey[]) {
      const want = placeholdersOf(en[key]);
      const got = placeholdersOf(table[key]);
      assert.deepEqual(got.names, want.names, `${code} ${key}: placeholders differ from English ("${table[key]}")`);
      assert.ok(got.pluralsComplete, `${code} ${key}: a plural block without its "other" form`);
      assert.ok(table[key].trim() !== '', `${code} ${key}: empty`);
    }
  }
});

test('placeholders take their values; plural blocks pick the language form', () => {
  assert.equal(fillText('{name} · {size}', { name: 'a.mp4', size: '2 MB' }, 'en'), 'a.mp4 · 2 MB');
  assert.equal(fillText('{missing} stays', {}, 'en'), '{missing} stays');
  const files = '{n, plural, =0 {no files} one {# file} other {# files}}';
  assert.equal(fillText(files, { n: 0 }, 'en'), 'no files');
  assert.equal(fillText(files, { n: 1 }, 'en'), '1 file');
  assert.equal(fillText(files, { n: 12 }, 'en'), '12 files');
  const ru = '{n, plural, one {# файл} few {# файла} many {# файлов} other {# файла}} из {total}';
  assert.deepEqual(
    [1, 3, 5, 21].map((n) => fillText(ru, { n, total: 9 }, 'ru')),
    ['1 файл из 9', '3 файла из 9', '5 файлов из 9', '21 файл из 9'],
  );
  const ar = '{n, plural, zero {لا ملفات} one {ملف واحد} two {ملفان} few {# ملفات} many {# ملفًا} other {# ملف}}';
  assert.equal(fillText(ar, { n: 2 }, 'ar'), 'ملفان');
  assert.match(fillText(ar, { n: 3 }, 'ar'), /ملفات$/);
  assert.equal(fillText('{n} running', { n: 3.5 }, 'de'), '3,5 running', 'numbers as the language writes them');
  assert.equal(fillText('broken {n, plural, one {x}', { n: 1 }, 'en'), 'broken {n, plural, one {x}', 'an unclosed block stays as written');
});

test('placeholdersOf sees plain and plural names and plural blocks without "other"', () => {
  assert.deepEqual(placeholdersOf('{a} and {n, plural, one {# of {b}} other {# of {b}}}'), { names: ['a', 'b', 'n'], pluralsComplete: true });
  assert.deepEqual(placeholdersOf('{n, plural, one {# file}}'), { names: ['n'], pluralsComplete: false });
  assert.deepEqual(placeholdersOf('no placeholders {'), { names: [], pluralsComplete: true });
});

test('the page language follows the tag: regions, scripts, Portuguese, the system, else English', () => {
  const have = new Set(Object.keys(textTables()));
  const want = (code: string) => (have.has(code) ? code : 'en');
  const cases: [string | null, string | undefined, string][] = [
    ['zh-CN', undefined, 'zh'],
    ['zh_TW.UTF-8', undefined, want('zh-TW')],
    ['zh-Hant-HK', undefined, want('zh-TW')],
    ['pt-PT', undefined, want('pt-BR')],
    ['de-AT', undefined, want('de')],
    ['AR', undefined, want('ar')],
    ['system', 'ja_JP.UTF-8', want('ja')],
    ['', 'fr-CA', want('fr')],
    ['xx', 'de', 'en'],
    [null, undefined, 'en'],
  ];
  for (const [tag, system, lang] of cases) assert.equal(langOf(tag, system), lang, `${tag} / ${system}`);
  assert.equal(dirOf('ar'), 'rtl');
  assert.equal(dirOf('he' as never), 'ltr');
});

test('a translator falls back to English, then to the key', () => {
  const t = translator('zh');
  assert.equal(t('app.name'), 'Corvida');
  assert.equal(t('no.such.key' as TextKey), 'no.such.key');
});
