// Dates as the viewer sees them. The API speaks UTC; the filters hold the viewer's own days
// (as a bookmark should read), and every time shown is in the viewer's time zone.

const dayPattern = /^(\d{4})-(\d{2})-(\d{2})$/

/** The day of a moment in the viewer's time zone, "2026-12-18". */
export function localDay(moment: Date): string {
  const pad = (value: number) => String(value).padStart(2, '0')
  return `${moment.getFullYear()}-${pad(moment.getMonth() + 1)}-${pad(moment.getDate())}`
}

/** Whether a text is a real calendar day, "2026-02-30" being none. */
export function isDay(text: string): boolean {
  const parts = dayPattern.exec(text)
  if (!parts) return false
  const [year, month, day] = [Number(parts[1]), Number(parts[2]), Number(parts[3])]
  const date = new Date(Date.UTC(year, month - 1, day))
  return date.getUTCFullYear() === year && date.getUTCMonth() === month - 1 && date.getUTCDate() === day
}

/** The day `count` days after (or before) a day. */
export function addDays(day: string, count: number): string {
  const [year, month, date] = day.split('-').map(Number)
  const moment = new Date(Date.UTC(year, month - 1, date + count))
  return moment.toISOString().slice(0, 10)
}

/** The start of a day in the viewer's time zone, as the UTC time the API takes. */
function startOfLocalDay(day: string): string {
  const [year, month, date] = day.split('-').map(Number)
  return new Date(year, month - 1, date).toISOString().replace(/\.\d{3}Z$/, 'Z')
}

/** The viewer's days `from` to `to`, both whole, as the API's UTC range [from, to). */
export function rangeToUtc(from: string, to: string): { from: string; to: string } {
  return { from: startOfLocalDay(from), to: startOfLocalDay(addDays(to, 1)) }
}

/** A stored UTC time shown in the viewer's time zone (or the one given, for tests). */
export function formatTime(utc: string, timeZone?: string, locale = 'en-GB'): string {
  const moment = new Date(utc)
  if (Number.isNaN(moment.getTime())) return utc
  return new Intl.DateTimeFormat(locale, {
    timeZone,
    year: 'numeric',
    month: 'short',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    timeZoneName: 'short',
  }).format(moment)
}

/** The viewer's time zone, named for the page's footer. */
export function viewerTimeZone(): string {
  return Intl.DateTimeFormat().resolvedOptions().timeZone
}
