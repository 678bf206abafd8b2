// The dashboard's pure rules: routes that hold the filters, the viewer's days turned into the
// API's UTC range, the log's failure line, causes and search, the funnel's figures, and the
// API client following cursors.
import { test } from 'vitest'
import assert from 'node:assert/strict'
import { addDays, formatTime, isDay, rangeToUtc } from '../src/dates'
import { parseRoute, routeHash, withChanges } from '../src/route'
import { cutAround, failureLines, foundLines, readLog } from '../src/log'
import { funnelTotals, percent, trendPoints } from '../src/numbers'
import { apiAddress, getFunnel } from '../src/api'

test('a route survives its own hash, with every filter and odd characters', () => {
  const route = {
    view: 'group' as const,
    from: '2026-11-01',
    to: '2026-12-18',
    installerVersion: '1.1.3',
    productVersion: '2.10 beta&x=1',
    signature: 'failed <script> & 100% <- <path>#frag',
    guid: '0a1b2c3d-0000-4000-8000-000000000001',
    search: 'cause: a+b',
  }
  assert.deepEqual(parseRoute(routeHash(route), '2030-01-01'), route)
})

test('a route fills what is missing or unreadable with its defaults', () => {
  const cases: [string, Partial<ReturnType<typeof parseRoute>>][] = [
    ['', { view: 'overview', from: '2026-11-19', to: '2026-12-18' }],
    ['#/failures?from=2026-12-01', { view: 'failures', from: '2026-12-01', to: '2026-12-18' }],
    ['#/nowhere?to=2026-02-30', { view: 'overview', to: '2026-12-18' }], // not a day
    ['#/overview?from=2026-12-10&to=2026-12-01', { from: '2026-11-02', to: '2026-12-01' }], // from after to
    ['#/group?from=2026-12-01', { view: 'failures' }], // a group without its signature
  ]
  for (const [hash, expected] of cases) {
    const route = parseRoute(hash, '2026-12-18')
    for (const [key, value] of Object.entries(expected)) assert.equal(route[key as keyof typeof route], value, `${hash}: ${key}`)
  }
})

test('leaving a group forgets its report and search; the filters stay', () => {
  const group = parseRoute('#/group?from=2026-12-01&to=2026-12-02&installer_version=1.0&signature=x&guid=g&search=s', '2026-12-18')
  const failures = withChanges(group, { view: 'failures' })
  assert.equal(routeHash(failures), '#/failures?from=2026-12-01&to=2026-12-02&installer_version=1.0')
})

test('days: calendar checks, steps across months and years', () => {
  assert.equal(isDay('2024-02-29'), true)
  assert.equal(isDay('2026-02-29'), false)
  assert.equal(isDay('2026-1-01'), false)
  assert.equal(addDays('2026-12-31', 1), '2027-01-01')
  assert.equal(addDays('2026-03-01', -1), '2026-02-28')
})

test("the viewer's days become the API's UTC range, whole days in the viewer's time zone", () => {
  const zone = process.env.TZ
  process.env.TZ = 'Asia/Kolkata' // UTC+05:30, no daylight saving
  try {
    assert.deepEqual(rangeToUtc('2026-12-01', '2026-12-01'), { from: '2026-11-30T18:30:00Z', to: '2026-12-01T18:30:00Z' })
    process.env.TZ = 'America/New_York' // a day of 25 hours when the clocks go back
    assert.deepEqual(rangeToUtc('2026-11-01', '2026-11-01'), { from: '2026-11-01T04:00:00Z', to: '2026-11-02T05:00:00Z' })
  } finally {
    process.env.TZ = zone
  }
})

test("stored UTC times are shown in the viewer's time zone", () => {
  assert.match(formatTime('2026-12-18T23:30:00Z', 'Asia/Tokyo'), /19 Dec 2026.*08:30:00/)
  assert.match(formatTime('2026-12-18T23:30:00Z', 'UTC'), /18 Dec 2026.*23:30:00/)
  assert.equal(formatTime('not a time'), 'not a time')
})

const newLog = [
  '[2026-12-01][10:00:00][loftwise][INFO] install a/b/c, first run',
  '[2026-12-01][10:00:01][loftwise][ERROR] failed to install app: an older run',
  '[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N',
  '[2026-12-02][11:00:02][loftwise][ERROR] get URL error timeout',
  '[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: Download failed',
  '[2026-12-02][11:00:05][loftwise][ERROR] cause: download app from http://x error digest mismatch',
  '[2026-12-02][11:00:05][loftwise][ERROR] cause: <img src=x onerror=alert(1)>',
  '[2026-12-02][11:00:06][loftwise][INFO] report sent',
]

test("the log's last failure line and the cause lines after it are marked", () => {
  assert.deepEqual(failureLines(newLog), { failure: 4, causes: [5, 6] })
  const kinds = readLog(newLog.join('\n') + '\n', '').map((line) => line.kind)
  assert.deepEqual(kinds, ['plain', 'plain', 'plain', 'plain', 'failure', 'cause', 'cause', 'plain'])
})

test("an older installer's causes are the run's error lines before its failure", () => {
  const old = newLog.slice(0, 5)
  assert.deepEqual(failureLines(old), { failure: 4, causes: [3] })
  assert.deepEqual(failureLines(['no failure here']), { failure: -1, causes: [] })
})

test('the search finds every occurrence, whatever its case, and leaves the text whole', () => {
  assert.deepEqual(cutAround('Cause: CAUSE cause', 'cause'), [
    { text: 'Cause', found: true },
    { text: ': ', found: false },
    { text: 'CAUSE', found: true },
    { text: ' ', found: false },
    { text: 'cause', found: true },
  ])
  assert.deepEqual(cutAround('abc', ''), [{ text: 'abc', found: false }])
  assert.deepEqual(cutAround('abc', 'x'), [{ text: 'abc', found: false }])
  const lines = readLog(newLog.join('\r\n'), 'onerror')
  assert.deepEqual(foundLines(lines), [7])
  assert.equal(lines[6].pieces.map((piece) => piece.text).join(''), newLog[6])
})

test('funnel totals and rates', () => {
  const days = [
    { day: 'a', download: 8, install: 6, success: 5, error: 1, reports: 1 },
    { day: 'b', download: 2, install: 2, success: 2, error: 0, reports: 3 },
  ]
  assert.deepEqual(funnelTotals(days), { download: 10, install: 8, success: 7, error: 1, reports: 4 })
  assert.equal(percent(7, 10), '70.0%')
  assert.equal(percent(10, 10), '100%')
  assert.equal(percent(0, 10), '0%')
  assert.equal(percent(1, 0), '–')
  assert.equal(trendPoints([0, 2, 1], 100, 10), '0.0,10.0 50.0,0.0 100.0,5.0')
  assert.equal(trendPoints([0, 0], 10, 10), '0.0,10.0 10.0,10.0')
})

test('the API address carries the range and only the values given', () => {
  const range = { from: '2026-12-01T00:00:00Z', to: '2026-12-02T00:00:00Z', installerVersion: '', productVersion: '2&3' }
  assert.equal(
    apiAddress('/api/v1/group', range, { signature: 'a b', cursor: '' }),
    '/api/v1/group?from=2026-12-01T00%3A00%3A00Z&to=2026-12-02T00%3A00%3A00Z&product_version=2%263&signature=a+b',
  )
})

test('the funnel is read page by page until the service gives no cursor', async () => {
  const asked: string[] = []
  const pages: Record<string, unknown> = {
    '': { days: [{ day: '1' }], next_cursor: 'c1' },
    c1: { days: [{ day: '2' }], next_cursor: 'c2' },
    c2: { days: [{ day: '3' }], next_cursor: null },
  }
  const fetcher = (async (address: string) => {
    asked.push(address)
    const cursor = new URL(address, 'http://x').searchParams.get('cursor') ?? ''
    return new Response(JSON.stringify(pages[cursor]), { status: 200 })
  }) as typeof fetch
  const range = { from: 'f', to: 't', installerVersion: '', productVersion: '' }
  const days = await getFunnel(range, fetcher)
  assert.deepEqual(days.map((day) => day.day), ['1', '2', '3'])
  assert.equal(asked.length, 3)
  const failing = (async () => new Response('to is not after from\n', { status: 400 })) as typeof fetch
  await assert.rejects(getFunnel(range, failing), /^Error: to is not after from$/)
})
