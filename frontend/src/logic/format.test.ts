import assert from 'node:assert/strict';
import { test } from 'node:test';
import { formatBytes, formatClock, formatFactor, formatMicros, formatPercent, formatSpeed, formatWhen, percentOf, setNumberLocale } from './format';

test('sizes use binary units and never show 1024 of a unit', () => {
  const cases: [number, string][] = [
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    [999, '999 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024 - 1, '1.0 MB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [3 * 1024 ** 5, '3072.0 TB'],
  ];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, `formatBytes(${n})`);
  assert.equal(formatSpeed(2.5 * 1024 * 1024), '2.5 MB/s');
});

test('remaining time and media time read as a clock', () => {
  const cases: [number, string][] = [
    [0, '0:00'],
    [-3, '0:00'],
    [Number.POSITIVE_INFINITY, '0:00'],
    [5.9, '0:05'],
    [65, '1:05'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [86399, '23:59:59'],
  ];
  for (const [s, want] of cases) assert.equal(formatClock(s), want, `formatClock(${s})`);
  assert.equal(formatMicros(90_500_000), '1:30');
});

test('percent is unknown without a total and capped at 100', () => {
  assert.equal(percentOf(10, 0), null);
  assert.equal(percentOf(10, -1), null);
  assert.equal(percentOf(1, 3), 33.3);
  assert.equal(percentOf(500, 100), 100);
  assert.equal(percentOf(-5, 100), 0);
  assert.equal(formatPercent(100), '99.9%', 'not finished yet: never a full bar in words');
  assert.equal(formatPercent(100, true), '100%');
  assert.equal(formatPercent(42), '42%');
  assert.equal(formatPercent(33.3), '33.3%');
});

test('conversion speed is a factor of real time', () => {
  assert.equal(formatFactor(2_500_000), '2.5×');
  assert.equal(formatFactor(12_400_000), '12×');
  assert.equal(formatFactor(0), '');
});

test('numbers, sizes and dates follow the page language', () => {
  try {
    setNumberLocale('de');
    assert.equal(formatBytes(1536), '1,5 KB');
    assert.equal(formatPercent(42.5), '42,5\u00a0%');
    assert.equal(formatFactor(2_500_000), '2,5×');
    assert.match(formatWhen(Date.UTC(2026, 11, 18, 12)), /18\.12\.2026/);
    setNumberLocale('ar-EG');
    assert.equal(formatBytes(2 * 1024 * 1024), '٢٫٠ MB');
  } finally {
    setNumberLocale('en');
  }
  assert.equal(formatBytes(1536), '1.5 KB');
  assert.equal(formatWhen(0), '');
});
