// The overview's figures: the funnel's totals and rates, and the small trend lines.

export interface FunnelDay {
  day: string
  download: number
  install: number
  success: number
  error: number
  reports: number
}

export interface FunnelTotals {
  download: number
  install: number
  success: number
  error: number
  reports: number
}

export function funnelTotals(days: readonly FunnelDay[]): FunnelTotals {
  const totals: FunnelTotals = { download: 0, install: 0, success: 0, error: 0, reports: 0 }
  for (const day of days) {
    totals.download += day.download
    totals.install += day.install
    totals.success += day.success
    totals.error += day.error
    totals.reports += day.reports
  }
  return totals
}

/** A share as the page shows it, "87.5%"; a dash when there is nothing to divide by. */
export function percent(part: number, whole: number): string {
  if (whole <= 0) return '–'
  const value = (100 * part) / whole
  return `${value >= 99.95 || value < 0.05 ? value.toFixed(0) : value.toFixed(1)}%`
}

/** The points of a trend line `width` by `height` (SVG's polyline), the largest value at the top. */
export function trendPoints(values: readonly number[], width: number, height: number): string {
  if (values.length === 0) return ''
  const largest = Math.max(1, ...values)
  const step = values.length > 1 ? width / (values.length - 1) : 0
  return values
    .map((value, index) => `${(index * step).toFixed(1)},${(height - (value / largest) * height).toFixed(1)}`)
    .join(' ')
}
