// The page's install flow against a fake backend that records commands and delivers events
// as the window shell does; timers are Vitest's fake timers, the clock an injected one.
import { afterEach, test, vi } from 'vitest'
import assert from 'node:assert/strict'
import type { AppInfo } from '../src/branding_lookup'
import { createInstallFlow, newInstallView, FINISH_EVENT, STATE_EVENT, type FlowBackend, type InstallView } from '../src/install_flow'

type Handler = (event: { event: string; payload: unknown }) => void

const appInfo = {
  app: 'streamrec',
  brand: 'sonvera',
  name: 'Sonvera Stream Recorder',
  appId: 'com.sonvera.streamrec.converter',
  business: 'music',
  feedURL: '',
  mac: {
    feedURL: 'http://feed.test/latest-mac.yml',
    trace: { download: 'http://t/download', install: 'http://t/install', success: 'http://t/success', error: 'http://t/error' },
  },
}

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

interface SetUpOptions {
  info?: AppInfo
  init?: () => Promise<string>
  install?: () => Promise<unknown>
  translate?: (key: string) => string
}

function setUp(options: SetUpOptions = {}) {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
  const calls: { cmd: string; args: Record<string, string> }[] = []
  const listeners = new Map<string, Set<Handler>>()
  let clock = 1_000_000
  const view: InstallView = newInstallView()
  const flow = createInstallFlow(view, {
    appInfo: options.info ?? appInfo,
    now: () => clock,
    nextTick: (callback) => queueMicrotask(callback),
    translate: options.translate,
    // Commands and payloads as given: this fake checks nothing (the backend's checks have tests of their own).
    invoke: (async (cmd: string, args: Record<string, string> = {}): Promise<unknown> => {
      calls.push({ cmd, args })
      if (cmd === 'init') return options.init ? await options.init() : '{"env":{"traceURL":""}}'
      if (cmd === 'install' && options.install) return await options.install()
      return null
    }) as FlowBackend['invoke'],
    listen: ((event: string, handler: Handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set())
      listeners.get(event)!.add(handler)
      return () => void listeners.get(event)!.delete(handler)
    }) as FlowBackend['listen'],
  })
  const settle = () => new Promise<void>((resolve) => setImmediate(resolve))
  return {
    view,
    flow,
    calls,
    settle,
    commands: (name: string) => calls.filter((call) => call.cmd === name),
    tracked: () => calls.filter((call) => call.cmd === 'post_state_to_tracer').map((call) => call.args.url.replace(/&nocache=\d+$/, '')),
    emit(event: string, payload: unknown) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload })
    },
    state: (state: string, progress: number | null, role: string | null = null, total = 0) =>
      ({ state, role, progress, total_bytes: total }),
    advance(ms: number) {
      clock += ms
      vi.advanceTimersByTime(ms)
    },
  }
}

test('start sequence: log, init, then install with the branding values', async () => {
  const page = setUp({ info: { ...appInfo, name: '', mac: { ...appInfo.mac, name: 'From mac section' } } })
  await page.flow.start()
  assert.deepEqual(page.calls.map((call) => call.cmd), ['log', 'init', 'install'])
  assert.deepEqual(page.calls[0].args, { message: 'frontend init' })
  assert.deepEqual(page.calls[2].args, {
    name: 'From mac section',
    appId: 'com.sonvera.streamrec.converter',
    feedUrl: 'http://feed.test/latest-mac.yml',
    business: 'music',
    product: 'streamrec',
    brand: 'sonvera',
  })
  assert.equal(page.view.progressType, 'getInfo')
  assert.equal(page.view.installInfo, 'Downloading')
})

test('a resumed download: the progress starts at the bytes there, the speed counts only new ones', async () => {
  const page = setUp()
  await page.flow.start()
  page.emit(STATE_EVENT, page.state('Parsing', null))
  page.advance(200)
  // 3,000,000 of 4,000,000 bytes were on disk from the run before; 1,000,000 came now.
  page.emit(STATE_EVENT, { ...page.state('Downloading', 100, null, 4_000_000), resumed_bytes: 3_000_000 })
  assert.equal(page.view.progress, 100)
  page.advance(800) // one second since the start
  assert.equal(page.view.downloadSpeed, '976.56 KB/s') // 1,000,000 B / 1 s
})

test('an installation from the first event to the quit', async () => {
  const page = setUp({ info: { ...appInfo, extraInfo: { channel: 'demo' } } })
  await page.flow.start()

  page.emit(STATE_EVENT, page.state('Parsing', null))
  assert.equal(page.view.installInfo, 'Installing')
  assert.equal(page.view.progressType, 'getInfo')

  // A burst inside one window: the first event at once, the last one when the window ends.
  page.advance(200)
  page.emit(STATE_EVENT, page.state('Downloading', 10, null, 4_000_000))
  page.emit(STATE_EVENT, page.state('Downloading', 20, null, 4_000_000))
  page.emit(STATE_EVENT, page.state('Downloading', 50, null, 4_000_000))
  assert.equal(page.view.progressType, 'download')
  assert.equal(page.view.progress, 10)
  assert.equal(page.view.installInfo, 'Downloading...')
  page.advance(150)
  assert.equal(page.view.progress, 50)

  // The speed: bytes so far (total x progress / 100) over the seconds since the start.
  page.advance(650) // one second since the start
  assert.equal(page.view.downloadSpeed, '1.91 MB/s') // 2,000,000 B / 1 s

  page.advance(200)
  page.emit(STATE_EVENT, page.state('Installing', 100, 'plugins'))
  assert.equal(page.view.progressType, 'install')
  assert.equal(page.view.installInfo, 'Installing plugins, please be patient...')
  page.advance(3000) // the meter stopped with the download
  assert.equal(page.view.downloadSpeed, '1.91 MB/s')

  page.emit(FINISH_EVENT, { error: false, message: null })
  assert.equal(page.view.progress, 100)
  await page.settle()
  assert.equal(page.view.progressType, 'success')
  assert.deepEqual(page.commands('write_extra_app_info').map((call) => call.args), [
    { name: 'Sonvera Stream Recorder', info: '{"channel":"demo"}' },
  ])
  page.advance(299)
  assert.equal(page.commands('quit_app').length, 0)
  page.advance(1)
  assert.equal(page.commands('quit_app').length, 1)
  assert.deepEqual(page.tracked(), [
    'http://t/download?state=Downloading',
    'http://t/install?state=Installing',
    'http://t/success?state=success',
  ])
  // Events after the finish belong to no subscription of this start any more.
  page.emit(STATE_EVENT, page.state('Downloading', 5))
  assert.equal(page.view.progressType, 'success')
})

test('a state event still waiting in its window is shown before the result, never after', async () => {
  const page = setUp()
  await page.flow.start()
  page.emit(STATE_EVENT, page.state('Downloading', 100, null, 10))
  page.emit(STATE_EVENT, page.state('Installing', 100, 'installer'))
  page.emit(FINISH_EVENT, { error: false, message: null })
  await page.settle()
  page.advance(1000)
  assert.equal(page.view.progressType, 'success')
  assert.deepEqual(page.tracked(), [
    'http://t/download?state=Downloading',
    'http://t/install?state=Installing',
    'http://t/success?state=success',
  ])
  assert.equal(page.commands('write_extra_app_info').length, 0) // no extraInfo in this branding
})

test('an error, then Retry: the new start handles the next finish once', async () => {
  const page = setUp({ init: async () => '{"env":{"traceURL":"http://override/t"}}' })
  await page.flow.start()
  page.emit(STATE_EVENT, page.state('Parsing', null))
  page.emit(FINISH_EVENT, { error: true, message: 'Download failed' })
  assert.notEqual(page.view.progressType, 'error') // deferred to the next tick
  await page.settle()
  assert.equal(page.view.progressType, 'error')
  assert.equal(page.view.msg, 'Download failed')

  await page.flow.start()
  assert.equal(page.view.progressType, 'getInfo')
  assert.equal(page.commands('install').length, 2)
  page.emit(STATE_EVENT, page.state('Parsing', null))
  page.emit(FINISH_EVENT, { error: false, message: null })
  await page.settle()
  page.advance(300)
  assert.equal(page.view.progressType, 'success')
  assert.equal(page.commands('quit_app').length, 1)
  // The override takes every state, Parsing included.
  assert.deepEqual(page.tracked(), [
    'http://override/t?state=Parsing',
    'http://override/t?state=error',
    'http://override/t?state=Parsing',
    'http://override/t?state=success',
  ])
})

test.each([
  { title: 'init rejected', init: () => Promise.reject('no backend'), install: undefined, installs: 0 },
  { title: 'init answers no JSON', init: async () => 'not json', install: undefined, installs: 0 },
  { title: 'install rejected', init: undefined, install: () => Promise.reject('missing argument "name"'), installs: 1 },
])('a start that fails: $title', async ({ init, install, installs }) => {
      const page = setUp({ init, install })
      page.view.msg = 'earlier message'
      await page.flow.start()
      await page.settle()
      assert.equal(page.view.progressType, 'error')
      assert.equal(page.view.msg, 'earlier message')
      assert.equal(page.commands('install').length, installs)
      page.advance(2000)
      assert.equal(page.view.downloadSpeed, '') // no speed meter left running
})

test('a fast installation: a stage the throttle skips on screen is still tracked, in order', async () => {
  const page = setUp()
  await page.flow.start()
  page.emit(STATE_EVENT, page.state('Parsing', null))
  page.emit(STATE_EVENT, page.state('Downloading', 50, null, 10))
  page.emit(STATE_EVENT, page.state('Downloading', 100, null, 10))
  page.emit(STATE_EVENT, page.state('Installing', 100, 'installer'))
  page.advance(150)
  assert.equal(page.view.progressType, 'install') // the view went from Parsing straight to Installing
  page.emit(FINISH_EVENT, { error: false, message: null })
  await page.settle()
  assert.deepEqual(page.tracked(), [
    'http://t/download?state=Downloading',
    'http://t/install?state=Installing',
    'http://t/success?state=success',
  ])
})

test('after Retry, the first run speed is gone before the new meter ticks', async () => {
  const page = setUp()
  await page.flow.start()
  page.emit(STATE_EVENT, page.state('Downloading', 50, null, 4_096_000))
  page.advance(1000)
  assert.equal(page.view.downloadSpeed, '1.95 MB/s')
  page.emit(FINISH_EVENT, { error: true, message: 'Download failed' })
  await page.settle()

  await page.flow.start()
  assert.equal(page.view.progress, 0)
  page.advance(150)
  page.emit(STATE_EVENT, page.state('Downloading', 1, null, 4_096_000))
  assert.equal(page.view.progressType, 'download')
  assert.equal(page.view.downloadSpeed, '')
  page.advance(1000)
  assert.notEqual(page.view.downloadSpeed, '')
})

// A start replaced by a later one while its init was still pending: whatever its init or
// install answers late, the live run keeps its view and only the live run installs.
test.each([
  { title: 'late init rejected', lateInit: 'reject' },
  { title: 'late init answered', lateInit: 'resolve' },
])('a superseded start: $title', async ({ lateInit }) => {
  const pending: { resolve: (text: string) => void; reject: (error: unknown) => void }[] = []
  let first = true
  const page = setUp({
    init: () => {
      if (!first) return Promise.resolve('{"env":{"traceURL":""}}')
      first = false
      return new Promise<string>((resolve, reject) => pending.push({ resolve, reject }))
    },
  })
  const replaced = page.flow.start()
  await page.settle()
  await page.flow.start()
  page.emit(STATE_EVENT, page.state('Downloading', 10, null, 1000))
  assert.equal(page.view.progressType, 'download')

  if (lateInit === 'reject') pending[0].reject('the window was reloaded')
  else pending[0].resolve('{"env":{"traceURL":"http://stale/t"}}')
  await replaced
  await page.settle()
  assert.equal(page.view.progressType, 'download')
  assert.equal(page.commands('install').length, 1)
  page.advance(1000)
  assert.notEqual(page.view.downloadSpeed, '') // the live run's meter still runs
})

test('a replaced run whose install is rejected late leaves the live run alone', async () => {
  const rejections: ((error: unknown) => void)[] = []
  let installs = 0
  const page = setUp({
    install: () => (++installs === 1 ? new Promise((_, reject) => rejections.push(reject)) : Promise.resolve(null)),
  })
  await page.flow.start()
  page.emit(FINISH_EVENT, { error: true, message: 'Download failed' })
  await page.settle()
  await page.flow.start()
  page.emit(STATE_EVENT, page.state('Downloading', 10, null, 1000))
  rejections[0]('install is already running')
  await page.settle()
  assert.equal(page.view.progressType, 'download')
  page.advance(1000)
  assert.notEqual(page.view.downloadSpeed, '')
})
