// The page's side of one installation: the start sequence, the handling of the backend's
// two events, tracking, the speed meter and the quit after success. It knows nothing of
// Vue: it writes into a view object (reactive in the page) and reaches the backend through
// the functions it is given, so the same code runs in the window and in tests.
import type { Backend } from './backend'
import { lookupBrandingValue, type AppInfo, type BrandingValues } from './branding_lookup'
import { formatAverageSpeed } from './speed'
import { throttle } from './throttle'
import { createStateReporter, TRACKING } from './tracking'
import type { FinishPayload, InstallRequest, StatePayload } from './protocol'

export type PageState = 'getInfo' | 'download' | 'install' | 'error' | 'success'

export interface InstallView {
  progressType: PageState
  /** The status line under the progress bar. */
  installInfo: string
  /** 0 to 100. */
  progress: number
  downloadSpeed: string
  /** The error message; set only when an installation fails. */
  msg: string
}

/** The commands and events the flow uses. */
export type FlowBackend = Pick<Backend, 'invoke' | 'listen'>

export interface FlowOptions extends FlowBackend {
  appInfo: AppInfo
  /** Runs the callback once the view has been rendered with the latest values. */
  nextTick(callback: () => void): void
  now?(): number
  /** The text of a message key in the page's language; the key itself when not given. */
  translate?(key: string): string
}

/** The message keys of the status line. */
export const KEYS = {
  patience: 'please be patient...',
  downloading: 'Downloading',
  installing: 'Installing',
}

export const STATE_EVENT = 'install_state_changed' as const
export const FINISH_EVENT = 'install_finished' as const
/** Progress events are handled at most once per this many milliseconds. */
export const STATE_WINDOW_MS = 150
export const QUIT_DELAY_MS = 300
export const SPEED_INTERVAL_MS = 1000

export function newInstallView(): InstallView {
  return { progressType: 'getInfo', installInfo: '', progress: 0, downloadSpeed: '', msg: '' }
}

export interface InstallFlow {
  /** The start sequence: at mounting and on Retry. */
  start(): Promise<void>
  /** Asks the backend to end the installer. */
  quit(): void
}

/** The tracking address override of init's answer: its env.traceURL, empty when there is none. */
function traceOverride(answer: unknown): string {
  if (answer === null || typeof answer !== 'object') return ''
  const env = (answer as { env?: unknown }).env
  if (env === null || typeof env !== 'object') return ''
  const override = (env as { traceURL?: unknown }).traceURL
  return typeof override === 'string' ? override : ''
}

export function createInstallFlow(view: InstallView, options: FlowOptions): InstallFlow {
  const now = options.now ?? Date.now
  const t = options.translate ?? ((key: string) => key)
  const brandingText = (key: Exclude<keyof BrandingValues, 'trace'>): string => {
    const value = lookupBrandingValue(options.appInfo, key)
    return value === undefined || value === null ? '' : String(value)
  }
  const reporter = createStateReporter({
    post: (url) => options.invoke('post_state_to_tracer', { url }),
    trace: () => lookupBrandingValue(options.appInfo, 'trace'),
    now,
  })

  // The average speed since the installation started, feed retrieval included.
  const speedMeter = {
    timer: undefined as ReturnType<typeof setInterval> | undefined,
    timestamp: 0,
    currentdownloadedBytes: 0,
    start(): void {
      this.stop()
      this.timestamp = now()
      this.currentdownloadedBytes = 0
      this.timer = setInterval(() => {
        view.downloadSpeed = formatAverageSpeed(this.currentdownloadedBytes, (now() - this.timestamp) / 1000)
      }, SPEED_INTERVAL_MS)
    },
    stop(): void {
      if (this.timer !== undefined) clearInterval(this.timer)
      this.timer = undefined
    },
  }

  // What the current start sequence subscribed to. A new start ends the previous one's
  // subscriptions, so that each finish event is handled once however often Retry was used.
  let endRun: () => void = () => {}
  // Which start sequence is the live one. A start that a later one replaced while it waited
  // for init must neither start an installation of its own nor show its late failures.
  let currentRun = 0

  function trackStage(state: string): void {
    if (state === TRACKING.PARSE || state === TRACKING.DOWNLOAD || state === TRACKING.INSTALL) reporter.report(state)
  }

  function onState(payload: StatePayload): void {
    const progress = typeof payload.progress === 'number' ? payload.progress : view.progress
    switch (payload.state) {
      case TRACKING.PARSE:
        view.installInfo = t(KEYS.installing)
        break
      case TRACKING.DOWNLOAD:
        view.progress = progress
        view.progressType = 'download'
        view.installInfo = t(KEYS.downloading) + '...'
        speedMeter.currentdownloadedBytes = Math.max(0, ((payload.total_bytes ?? 0) * progress) / 100 - (payload.resumed_bytes ?? 0))
        break
      case TRACKING.INSTALL:
        view.progressType = 'install'
        view.progress = progress
        view.installInfo = `${t(KEYS.installing)} ${payload.role ?? ''}, ${t(KEYS.patience)}`
        speedMeter.stop()
        break
      default:
        break
    }
  }

  function quit(): void {
    options.invoke('quit_app').then(
      () => console.log('quit app'),
      (error) => console.error('quit app failed', error),
    )
  }

  async function onSuccess(): Promise<void> {
    view.progressType = 'success'
    reporter.report(TRACKING.SUCCESS)
    if (options.appInfo.extraInfo !== undefined) {
      await options
        .invoke('write_extra_app_info', { name: brandingText('name'), info: JSON.stringify(options.appInfo.extraInfo) })
        .catch((error) => console.error('write_extra_app_info failed', error))
    }
    setTimeout(quit, QUIT_DELAY_MS)
  }

  function onFinished(payload: FinishPayload): void {
    endRun()
    view.progress = 100
    speedMeter.stop()
    options.nextTick(() => {
      if (payload.error) {
        view.progressType = 'error'
        view.msg = payload.message ?? ''
        reporter.report(TRACKING.ERROR)
      } else {
        void onSuccess()
      }
    })
  }

  async function start(): Promise<void> {
    const run = ++currentRun
    const superseded = () => run !== currentRun
    endRun()
    speedMeter.stop()
    view.progressType = 'getInfo'
    // Nothing of the previous run stays on screen: its speed would show until the first tick.
    view.progress = 0
    view.downloadSpeed = ''
    console.log('frontend init')
    options.invoke('log', { message: 'frontend init' }).catch((error) => console.error('log failed', error))

    const handleState = throttle(onState, STATE_WINDOW_MS)
    const stopState = options.listen(STATE_EVENT, (event) => {
      // Every stage is reported as it arrives: the throttle may skip a whole stage of a fast
      // installation (Downloading between Parsing and Installing), the tracker must not.
      trackStage(event.payload.state)
      handleState(event.payload)
    })
    const stopFinished = options.listen(FINISH_EVENT, (event) => onFinished(event.payload))
    endRun = () => {
      // The last state of a burst may still wait for its window; it happened before the
      // finish, so it is shown now rather than after the result (or never).
      handleState.flush()
      handleState.cancel()
      stopState()
      stopFinished()
      endRun = () => {}
    }

    let answer: unknown
    try {
      answer = JSON.parse(await options.invoke('init'))
    } catch (error) {
      console.error('init failed', error)
      if (!superseded()) view.progressType = 'error'
      return
    }
    if (superseded()) return
    reporter.override = traceOverride(answer)

    const request: InstallRequest = {
      name: brandingText('name'),
      appId: brandingText('appId'),
      feedUrl: brandingText('feedURL'),
      business: brandingText('business'),
      product: brandingText('app'),
      brand: brandingText('brand'),
    }
    options.invoke('install', request).catch((error) => {
      console.error('install failed to start', error)
      if (superseded()) return
      view.progressType = 'error'
      speedMeter.stop()
    })
    view.installInfo = t(KEYS.downloading)
    speedMeter.start()
  }

  return { start, quit }
}
