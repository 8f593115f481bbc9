// Number formatting for progress lines: sizes, speeds, durations, percentages.
// Pure functions; the words around the numbers come from the translations.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// The language whose digits and decimal sign the numbers use (an HTML
// language tag), set by the page when its language changes; the formatters
// are made once per language.
let numberLocale = '';
let oneDecimal: Intl.NumberFormat;
let whole: Intl.NumberFormat;
let percent: Intl.NumberFormat;
let moment: Intl.DateTimeFormat;

export function setNumberLocale(locale: string): void {
  if (locale === numberLocale) return;
  numberLocale = locale;
  oneDecimal = new Intl.NumberFormat(locale, { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });
  whole = new Intl.NumberFormat(locale, { maximumFractionDigits: 0, useGrouping: false });
  percent = new Intl.NumberFormat(locale, { style: 'percent', maximumFractionDigits: 1 });
  moment = new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' });
}
setNumberLocale('en');

/** A whole number in the page's language (no grouping). */
export function formatInteger(n: number): string {
  return whole.format(n);
}

/** A byte count in binary units with one decimal from KB on: 0 B, 999 B, 1.5 KB, 2.0 GB. */
export function formatBytes(n: number): string {
  if (!Number.isFinite(n) || n <= 0) return '0 B';
  let v = n;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return `${formatInteger(Math.round(v))} B`;
  // 1023.96 KB would print as "1024.0 KB": move to the next unit instead.
  if (v >= 1023.95 && u < UNITS.length - 1) return `${oneDecimal.format(1)} ${UNITS[u + 1]}`;
  return `${oneDecimal.format(Math.round(v * 10) / 10)} ${UNITS[u]}`;
}

/** A transfer rate in bytes per second. */
export function formatSpeed(bytesPerSecond: number): string {
  return `${formatBytes(bytesPerSecond)}/s`;
}

/** Whole seconds as m:ss or h:mm:ss (negative and non-finite values read as 0). */
export function formatClock(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const ss = String(sec).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** Microseconds of media as a clock. */
export function formatMicros(us: number): string {
  return formatClock(us / 1_000_000);
}

/**
 * Completed share in percent (0–100, one decimal), or null when the total is
 * unknown (live recordings and servers that send no length).
 */
export function percentOf(done: number, total: number): number | null {
  if (!Number.isFinite(total) || total <= 0 || !Number.isFinite(done)) return null;
  const p = (Math.max(0, done) / total) * 100;
  return Math.min(100, Math.round(p * 10) / 10);
}

/** A percentage for display: "42%", "99.5%"; never "100%" before the end. */
export function formatPercent(p: number, finished = false): string {
  const share = finished ? 1 : Math.min(p, 99.9) / 100;
  return percent.format(share);
}

/** A conversion speed (microseconds of media per second of work) as a factor: "2.5×". */
export function formatFactor(microsPerSecond: number): string {
  const f = microsPerSecond / 1_000_000;
  if (!Number.isFinite(f) || f <= 0) return '';
  return f >= 10 ? `${formatInteger(Math.round(f))}×` : `${oneDecimal.format(f)}×`;
}

/** A moment (Unix milliseconds) as the page's language writes a date and time; "" for 0. */
export function formatWhen(ms: number): string {
  if (!Number.isFinite(ms) || ms <= 0) return '';
  return moment.format(new Date(ms));
}
