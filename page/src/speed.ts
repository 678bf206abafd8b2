// The speed text under the progress bar: the average since the installation started.

/**
 * Average speed text for bytes received over the elapsed seconds, two decimals. KB/s up to
 * and including 1000 KB/s; above that the value is divided by 1024 and shown as MB/s, so the
 * text never shows a four-digit KB/s figure.
 */
export function formatAverageSpeed(downloadedBytes: number, elapsedSeconds: number): string {
  let speed = elapsedSeconds > 0 && Number.isFinite(downloadedBytes) ? downloadedBytes / 1024 / elapsedSeconds : 0
  let unit = 'KB/s'
  if (speed > 1000) {
    speed /= 1024
    unit = 'MB/s'
  }
  return `${speed.toFixed(2)} ${unit}`
}
