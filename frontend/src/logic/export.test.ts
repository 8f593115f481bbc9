import assert from 'node:assert/strict';
import { test } from 'node:test';
import { postExportRequest, sheetFileName } from './export';

const texts = { index: 'No.', copywriting: 'Caption', postURL: 'Post', fileType: 'Type', fileURL: 'Link', kind: (t: string) => `<${t}>` };

test('a post becomes one item with a file row per media', () => {
  const req = postExportRequest(
    {
      text: ' =1+1 ',
      medias: [
        { media_type: 'video', resource_url: 'https://cdn.example.com/a/clip%20one.mp4?x=1' },
        { media_type: 'audio', resource_url: '', variants: [{ audio_url: 'https://cdn.example.com/s.m4a' }] },
        { media_type: 'image', resource_url: '' },
      ],
    },
    'https://example.com/p/1',
    '/home/me/Downloads/x.xlsx',
    texts,
  );
  assert.equal(req.outputPath, '/home/me/Downloads/x.xlsx');
  assert.equal(req.items.length, 1);
  assert.equal(req.items[0].copywriting, '=1+1');
  assert.equal(req.items[0].postURL, 'https://example.com/p/1');
  assert.deepEqual(req.items[0].files, [
    { fileType: '<video>', fileLink: { url: 'https://cdn.example.com/a/clip%20one.mp4?x=1', displayText: 'clip one.mp4' } },
    { fileType: '<audio>', fileLink: { url: 'https://cdn.example.com/s.m4a', displayText: 's.m4a' } },
    { fileType: '<image>', fileLink: { url: '', displayText: '<image> 3' } },
  ]);
});

test('file names from titles are plain names', () => {
  assert.equal(sheetFileName('a/b: c?'), 'a b c.xlsx');
  assert.equal(sheetFileName('  '), 'post.xlsx');
  assert.equal(sheetFileName('../..'), 'post.xlsx');
  assert.equal(sheetFileName('-rf x'), 'rf x.xlsx');
  assert.equal(sheetFileName('x'.repeat(200)), `${'x'.repeat(80)}.xlsx`);
});
