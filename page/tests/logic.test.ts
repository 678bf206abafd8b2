// The page's pure rules: the branding lookup, the speed text, the throttle of progress
// events and the tracking addresses.
import { afterEach, test, vi } from 'vitest'
import assert from 'node:assert/strict'
import { lookupBrandingValue, type BrandingValues } from '../src/branding_lookup'
import { formatAverageSpeed } from '../src/speed'
import { throttle } from '../src/throttle'
import { createStateReporter, trackingAddress, TRACKING } from '../src/tracking'

test('branding values: top level first, then the mac section', () => {
  const info = {
    name: 'Top',
    feedURL: '',
    trace: { download: 'http://top/download' },
    mac: { name: 'Mac', feedURL: 'http://mac/latest-mac.yml', trace: { download: 'http://mac/download' }, appId: 'mac.id' },
    win: { feedURL: 'http://win/latest.yml', brand: 'winbrand' },
  }
  const cases: [keyof BrandingValues, unknown][] = [
    ['name', 'Top'],
    ['feedURL', 'http://mac/latest-mac.yml'], // an empty top-level text falls back
    ['trace', { download: 'http://top/download' }], // a top-level object overrides
    ['appId', 'mac.id'],
    ['brand', undefined], // the other platform's section is never read
  ]
  for (const [key, expected] of cases) assert.deepEqual(lookupBrandingValue(info, key), expected, key)
  assert.equal(lookupBrandingValue({ name: null, mac: { name: 'Mac' } }, 'name'), 'Mac')
  assert.equal(lookupBrandingValue({}, 'name'), undefined)
})

test('average speed text: KB/s up to 1000, then MB/s', () => {
  const cases: [number, number, string][] = [
    [0, 1, '0.00 KB/s'],
    [512 * 1024, 1, '512.00 KB/s'],
    [1000 * 1024, 1, '1000.00 KB/s'], // exactly 1000 stays in KB/s
    [1001 * 1024, 1, '0.98 MB/s'], // above it: divided by 1024, not 1000
    [3 * 1024 * 1024 * 4, 4, '3.00 MB/s'], // the average over the elapsed seconds
    [1024, 0, '0.00 KB/s'], // no time elapsed yet: no division by zero
  ]
  for (const [bytes, seconds, expected] of cases) assert.equal(formatAverageSpeed(bytes, seconds), expected, `${bytes} B / ${seconds} s`)
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

test('throttle: first and last call of a burst, at most one call per window', () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  const calls: number[] = []
  const throttled = throttle((value: number) => calls.push(value), 150)
  for (let value = 1; value <= 5; value++) throttled(value)
  assert.deepEqual(calls, [1])
  vi.advanceTimersByTime(149)
  assert.deepEqual(calls, [1])
  vi.advanceTimersByTime(1)
  assert.deepEqual(calls, [1, 5])
  // The trailing call opened a window of its own: a call right after it waits for that.
  throttled(6)
  assert.deepEqual(calls, [1, 5])
  vi.advanceTimersByTime(150)
  assert.deepEqual(calls, [1, 5, 6])
  // A quiet window closes; the next call runs at once again.
  vi.advanceTimersByTime(150)
  throttled(7)
  assert.deepEqual(calls, [1, 5, 6, 7])
})

test('throttle: flush runs the waiting call now, cancel drops it', () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  const calls: string[] = []
  const throttled = throttle((value: string) => calls.push(value), 150)
  throttled('first')
  throttled('waiting')
  throttled.flush()
  assert.deepEqual(calls, ['first', 'waiting'])
  throttled.flush() // nothing waits any more
  throttled('dropped')
  throttled.cancel()
  vi.advanceTimersByTime(1000)
  assert.deepEqual(calls, ['first', 'waiting'])
  throttled('after cancel')
  assert.deepEqual(calls, ['first', 'waiting', 'after cancel'])
})

test('tracking address per state, with and without the override', () => {
  const trace = { download: 'D', install: 'I', success: 'S', error: 'E' }
  const cases: [string, string, string][] = [
    [TRACKING.PARSE, '', ''],
    [TRACKING.DOWNLOAD, '', 'D'],
    [TRACKING.INSTALL, '', 'I'],
    [TRACKING.SUCCESS, '', 'S'],
    [TRACKING.ERROR, '', 'E'],
    [TRACKING.PARSE, 'O', 'O'],
    [TRACKING.DOWNLOAD, 'O', 'O'],
    [TRACKING.SUCCESS, 'O', 'O'],
  ]
  for (const [state, override, expected] of cases) assert.equal(trackingAddress(state, override, trace), expected, `${state} ${override}`)
  assert.equal(trackingAddress(TRACKING.DOWNLOAD, '', {}), '')
})

test('tracking reports: only on change, query appended as it is, failures stay in the console', async () => {
  const posted: string[] = []
  let failNext = false
  const reporter = createStateReporter({
    post: async (url) => {
      posted.push(url)
      if (failNext) throw new Error('tracer gone')
    },
    trace: () => ({ download: 'http://t/d?x=1', install: 'http://t/i' }),
    now: () => 1700000000123,
  })
  const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
  {
    reporter.report(TRACKING.PARSE) // no address without the override
    reporter.report(TRACKING.DOWNLOAD)
    reporter.report(TRACKING.DOWNLOAD)
    failNext = true
    reporter.report(TRACKING.INSTALL)
    await new Promise((resolve) => setImmediate(resolve))
    failNext = false
    reporter.override = 'http://o/'
    reporter.report(TRACKING.INSTALL) // unchanged state: nothing even with a new address
    reporter.report(TRACKING.PARSE)
    assert.deepEqual(posted, [
      'http://t/d?x=1?state=Downloading&nocache=1700000000123',
      'http://t/i?state=Installing&nocache=1700000000123',
      'http://o/?state=Parsing&nocache=1700000000123',
    ])
    const reported = errors.mock.calls.filter((call) => call[0] === 'can not postStateToTracker')
    assert.equal(reported.length, 1)
  }
})
