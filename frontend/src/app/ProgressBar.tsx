/** A progress bar: the share done, or a busy stripe while it is unknown (null). */
export function ProgressBar({ label, percent }: { label: string; percent: number | null }) {
  return (
    <div class={`bar${percent === null ? ' bar--busy' : ''}`} role="progressbar" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? undefined}>
      <div class="bar__fill" style={percent === null ? undefined : { width: `${percent}%` }} />
    </div>
  );
}
