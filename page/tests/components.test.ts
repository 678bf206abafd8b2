// The components mounted in happy-dom with the real translations and widget kit: the views of
// each page state, the close dialog in every state, and the quit after success. The backend
// is a fake that records commands and delivers events as the window shell does.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { nextTick } from 'vue'
import App from '../src/App.vue'
import Header from '../src/components/Header.vue'
import Content from '../src/components/Content.vue'
import { createTranslation, mergeCaptions } from '../src/translation'
import type { PageState } from '../src/install_flow'
import type { AppInfo } from '../src/branding_lookup'
import { APP_INFO, APP_RESOURCE, BACKEND, THEME } from '../src/injection_keys'
import { createBackend, type BackendHost } from '../src/backend'
import { markReducedMotion } from '../src/motion'

// The window shell as the page sees it: a message handler that records the commands, and the
// receiving function through which events arrive as JSON text. The page's real backend runs
// over it, so events pass the same checks as in the window.
function fakeShell() {
  const calls: { cmd: string; args: Record<string, string> }[] = []
  const host: BackendHost = {
    webkit: {
      messageHandlers: {
        loftwise: {
          postMessage: async (message: unknown) => {
            const { cmd, args } = message as { cmd?: string; args: Record<string, string> }
            if (cmd !== undefined) calls.push({ cmd, args })
            return cmd === 'init' ? '{"env":{"traceURL":""}}' : null
          },
        },
      },
    },
  }
  const instance = createBackend(host)
  return {
    instance,
    calls,
    emit(event: string, payload: unknown) {
      host.__loftwise_receive!([event, JSON.stringify(payload)])
    },
    requestClose() {
      host.__loftwise_receive!(['loftwise://close-requested', 'null'])
    },
    commands(name: string) {
      return calls.filter((call) => call.cmd === name)
    },
  }
}
let backend = fakeShell()

const appInfo = {
  app: 'streamrec',
  brand: 'sonvera',
  name: 'Sonvera Stream Recorder',
  appId: 'com.sonvera.streamrec.converter',
  business: 'music',
  mac: { feedURL: 'http://feed.test/latest-mac.yml', trace: { success: 'http://t/success' } },
}
const slide = (name: string) => ({
  name,
  image: `${name}.png`,
  fontSize: 16,
  textColor: '#2F97FD',
  width: 586,
  height: 250,
  pos: { left: 40, top: 80, right: 270, bottom: 200 },
})
const appResource = {
  theme: 'green',
  window: { width: 588, height: 438 },
  swiper: [slide('slideItem00'), slide('slideItem01')],
  locale: { en: { slideItem00: 'Record any live stream', slideItem01: 'Save in HD' }, de: { slideItem00: 'Jeden Livestream aufnehmen' } },
}

function globals(language: string, info: AppInfo = appInfo, theme = 'green') {
  return {
    plugins: [createTranslation(language)],
    provide: { [BACKEND as symbol]: backend.instance, [APP_INFO as symbol]: info, [APP_RESOURCE as symbol]: appResource, [THEME as symbol]: theme },
  }
}

const wrappers: VueWrapper[] = []
function track<T extends VueWrapper>(wrapper: T): T {
  wrappers.push(wrapper)
  return wrapper
}

beforeEach(() => {
  backend = fakeShell()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  for (const wrapper of wrappers.splice(0)) wrapper.unmount()
  document.body.innerHTML = ''
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('Header', () => {
  const header = (progressType: PageState, msg = '', language = 'de') => {
    const translation = createTranslation(language)
    mergeCaptions(translation, appResource.locale)
    return track(
      mount(Header, {
        props: { progressType, msg, swiperList: appResource.swiper },
        global: { plugins: [translation], provide: { [APP_INFO as symbol]: appInfo, [THEME as symbol]: 'orange' } },
      }),
    )
  }

  test.each(['getInfo', 'download', 'install'] as PageState[])('%s shows the carousel with translated captions', (state) => {
    const captions = header(state).findAll('.caption').map((caption) => caption.text())
    // The German caption, and the English one where German has none.
    expect(captions.slice(0, 2)).toEqual(['Jeden Livestream aufnehmen', 'Save in HD'])
  })

  test('a slide: its picture and the caption box', () => {
    const first = header('download').find('.slide')
    expect(first.attributes('style')).toContain('/swiper/slideItem00.png')
    expect(first.attributes('style')).toContain('width: 586px')
    const caption = first.find('.caption').attributes('style')
    for (const part of ['left: 40px', 'top: 80px', 'width: 230px', 'font-size: 16px']) expect(caption).toContain(part)
  })

  test.each([
    ['Retry', 'Erneut versuchen'], // a message that is a key is translated
    ['Download failed', 'Download failed'], // any other is shown as it came
    ['get yml info failure', 'get yml info failure'],
  ])('error view shows %s as %s, with the theme picture', (msg, shown) => {
    const wrapper = header('error', msg)
    expect(wrapper.find('.error-view .message').text()).toBe(shown)
    expect(wrapper.find('.error-view img').attributes('src')).toBe('/orange/error.png')
    expect(wrapper.find('.caption').exists()).toBe(false)
  })

  test('success view: the translated success line with the product, whatever the message held', () => {
    const wrapper = header('success', 'Download failed')
    expect(wrapper.find('.success-view .message').text()).toBe('Sonvera Stream Recorder wurde installiert')
    expect(wrapper.find('.success-view img').attributes('src')).toBe('/orange/succeed.png')
  })
})

describe('Content', () => {
  const content = (progressType: PageState, language = 'en') =>
    track(
      mount(Content, {
        props: { progressType, installInfo: 'Downloading...', progress: 42, downloadSpeed: '1.50 MB/s' },
        slots: { error: '<button class="retry">Retry</button>', success: '<button class="ok">OK</button>' },
        global: { plugins: [createTranslation(language)] },
      }),
    )

  test('waiting text in the chosen language', () => {
    expect(content('getInfo').find('.waiting').text()).toBe('Retrieving installation info, please be patient...')
    expect(content('getInfo', 'ja-JP').find('.waiting').text()).toBe('インストール情報を取得しています, しばらくお待ちください...')
  })

  test('download: bar without percentage, status and speed; install: no speed', () => {
    const download = content('download')
    expect(download.find('.el-progress-bar__inner').attributes('style')).toContain('width: 42%')
    expect(download.find('.el-progress__text').exists()).toBe(false)
    expect(download.find('.status-line').text()).toBe('Downloading...')
    expect(download.find('.speed').text()).toBe('1.50 MB/s')
    expect(content('install').find('.speed').exists()).toBe(false)
  })

  test('error and success show their slots', () => {
    expect(content('error').find('.retry').exists()).toBe(true)
    expect(content('success').find('.ok').exists()).toBe(true)
    expect(content('success').find('.el-progress').exists()).toBe(false)
  })
})

describe('App', () => {
  async function mountApp(language = 'en', info: AppInfo = appInfo) {
    const wrapper = track(mount(App, { global: globals(language, info), attachTo: document.body }))
    await flushPromises()
    return wrapper
  }

  const dialogShown = () => {
    const dialog = document.body.querySelector<HTMLElement>('.close-dialog')
    const overlay = dialog?.closest<HTMLElement>('.el-overlay')
    return !!dialog && !!overlay && overlay.style.display !== 'none'
  }
  const button = (selector: string) => document.body.querySelector<HTMLButtonElement>(selector)!

  async function reach(state: PageState) {
    const emit = (payload: object) => backend.emit('install_state_changed', { role: null, progress: null, total_bytes: null, ...payload })
    if (state === 'download') emit({ state: 'Downloading', progress: 30, total_bytes: 1000 })
    if (state === 'install') emit({ state: 'Installing', progress: 50, role: 'plugins' })
    if (state === 'error') backend.emit('install_finished', { error: true, message: 'Download failed' })
    if (state === 'success') backend.emit('install_finished', { error: false, message: null })
    await flushPromises()
    await nextTick()
  }

  test('the start: window size, branding values to install, captions and title', async () => {
    const wrapper = await mountApp('de')
    expect(backend.calls.map((call) => call.cmd)).toEqual(['log', 'init', 'install'])
    expect(backend.commands('install')[0].args).toMatchObject({ name: 'Sonvera Stream Recorder', product: 'streamrec', feedUrl: 'http://feed.test/latest-mac.yml' })
    expect(wrapper.find('.caption').text()).toBe('Jeden Livestream aufnehmen')
    expect(document.title).toBe('Sonvera Stream Recorder Installationsprogramm')
  })

  test.each(['getInfo', 'download', 'install', 'error', 'success'] as PageState[])(
    'close dialog in %s: Continue hides it, Quit calls quit_app',
    async (state) => {
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
      const wrapper = await mountApp('en')
      await reach(state)
      expect(wrapper.find('.header').exists()).toBe(true)
      expect(dialogShown()).toBe(false)

      backend.requestClose()
      await nextTick()
      expect(dialogShown()).toBe(true)
      expect(document.body.querySelector('.close-dialog .question')!.textContent).toBe('Are you sure you want to exit the installation?')
      expect(document.body.querySelector('.close-dialog .el-dialog__headerbtn')).toBeNull() // no close button of the kit's own
      expect(button('.close-dialog .quit').textContent!.trim()).toBe('Exit')
      button('.close-dialog .continue').click()
      await nextTick()
      expect(dialogShown()).toBe(false)

      backend.requestClose()
      await nextTick()
      button('.close-dialog .close-icon').click() // the header's close icon hides it too
      await nextTick()
      expect(dialogShown()).toBe(false)
      expect(backend.commands('quit_app')).toHaveLength(0)

      backend.requestClose()
      await nextTick()
      button('.close-dialog .quit').click()
      await flushPromises()
      expect(backend.commands('quit_app')).toHaveLength(1)
    },
  )

  test('success: the extra information, then quit_app 300 ms later', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] })
    const wrapper = await mountApp('en', { ...appInfo, extraInfo: { channel: 'demo' } })
    await reach('success')
    expect(wrapper.find('.success-view .message').text()).toBe('Sonvera Stream Recorder has been installed')
    expect(wrapper.find('.actions button').text()).toBe('OK')
    expect(backend.commands('write_extra_app_info').map((call) => call.args)).toEqual([{ name: 'Sonvera Stream Recorder', info: '{"channel":"demo"}' }])
    const written = backend.calls.findIndex((call) => call.cmd === 'write_extra_app_info')
    vi.advanceTimersByTime(299)
    expect(backend.commands('quit_app')).toHaveLength(0)
    vi.advanceTimersByTime(1)
    expect(backend.commands('quit_app')).toHaveLength(1)
    expect(backend.calls.findIndex((call) => call.cmd === 'quit_app')).toBeGreaterThan(written)
  })

  test('error view in the chosen language; Retry starts again', async () => {
    const wrapper = await mountApp('fr-CA')
    await reach('error')
    expect(wrapper.find('.error-view .message').text()).toBe('Download failed')
    const retry = wrapper.find('.actions button')
    expect(retry.text()).toBe('Réessayer')
    await retry.trigger('click')
    await flushPromises()
    expect(backend.commands('install')).toHaveLength(2)
    expect(wrapper.find('.waiting').text()).toBe("Récupération des informations d'installation, veuillez patienter...")
  })
})

describe('for screen readers and the keyboard', () => {
  async function mountApp(language = 'en') {
    const wrapper = track(mount(App, { global: globals(language), attachTo: document.body }))
    await flushPromises()
    return wrapper
  }
  const emitState = (payload: object) =>
    backend.emit('install_state_changed', { role: null, progress: null, total_bytes: null, ...payload })
  const settle = async () => {
    await flushPromises()
    await nextTick()
  }
  const button = (selector: string) => document.body.querySelector<HTMLButtonElement>(selector)!
  const region = (role: string) => document.body.querySelector<HTMLElement>(`[role="${role}"]`)
  // The accessible name as a browser computes it for these elements: the labelling element's
  // text, else the label attribute.
  const accessibleName = (element: Element) => {
    const labelledBy = element.getAttribute('aria-labelledby')
    if (labelledBy) return labelledBy.split(' ').map((id) => document.getElementById(id)?.textContent?.trim() ?? '').join(' ').trim()
    return element.getAttribute('aria-label') ?? ''
  }

  test('the stage politely, the error assertively, each from regions that were there before their text', async () => {
    await mountApp('en')
    const stage = region('status')!
    const alert = region('alert')!
    expect(stage.getAttribute('aria-live')).toBe('polite')
    expect(alert.getAttribute('aria-live')).toBe('assertive')
    expect(stage.textContent).toBe('Retrieving installation info, please be patient...')
    expect(alert.textContent).toBe('')

    emitState({ state: 'Downloading', progress: 30, total_bytes: 1000 })
    await settle()
    expect(region('status')).toBe(stage)
    expect(stage.textContent).toBe('Downloading...')
    await new Promise((resolve) => setTimeout(resolve, 160)) // the state throttle's window
    emitState({ state: 'Installing', progress: 60, role: 'plugins' })
    await settle()
    expect(stage.textContent).toBe('Installing plugins, please be patient...')

    backend.emit('install_finished', { error: true, message: 'Retry' }) // a message that is a key: translated
    await settle()
    expect(region('alert')).toBe(alert)
    expect(alert.textContent).toBe('Retry')
    expect(stage.textContent).toBe('')

    // After Retry the same failure is announced again: the region was emptied in between.
    button('.retry').click()
    await settle()
    expect(alert.textContent).toBe('')
    backend.emit('install_finished', { error: false, message: null })
    await settle()
    expect(stage.textContent).toBe('Sonvera Stream Recorder has been installed')
  })

  test('the progress bar: its role, value and name', async () => {
    await mountApp('en')
    emitState({ state: 'Downloading', progress: 42.5, total_bytes: 1000 })
    await settle()
    const bar = document.body.querySelector('[role="progressbar"]')!
    expect(bar.getAttribute('aria-valuenow')).toBe('42.5')
    expect([bar.getAttribute('aria-valuemin'), bar.getAttribute('aria-valuemax')]).toEqual(['0', '100'])
    expect(accessibleName(bar)).toBe('Downloading...')
    expect(bar.getAttribute('aria-valuetext')).toBe('43%')
  })

  test.each([
    ['en', 'Close', 'Are you sure you want to exit the installation?'],
    ['de', 'Schließen', 'Möchten Sie die Installation wirklich beenden?'],
    ['ar', 'إغلاق', 'هل تريد بالتأكيد الخروج من التثبيت؟'],
  ])('%s: the close icon is labelled in the language, the dialog named by its question', async (language, close, question) => {
    await mountApp(language)
    backend.requestClose()
    await settle()
    const dialog = document.body.querySelector('[role="dialog"]')!
    expect(accessibleName(dialog)).toBe(question)
    expect(accessibleName(button('.close-dialog .close-icon'))).toBe(close)
  })

  test('focus: Retry on the error view; Continue in the dialog, and back to Retry when it closes', async () => {
    await mountApp('en')
    backend.emit('install_finished', { error: true, message: 'Download failed' })
    await settle()
    expect(document.activeElement).toBe(button('.retry'))

    backend.requestClose()
    await settle()
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(document.activeElement).toBe(button('.close-dialog .continue'))
    button('.close-dialog .continue').click()
    await settle()
    await new Promise((resolve) => setTimeout(resolve, 10))
    expect(document.activeElement).toBe(button('.retry'))
  })
})

describe('motion', () => {
  const slides = [slide('slideItem00'), slide('slideItem01'), slide('slideItem02')]
  function preferReducedMotion(reduced: boolean) {
    vi.stubGlobal('matchMedia', (query: string) => ({
      matches: reduced && query === '(prefers-reduced-motion: reduce)',
      media: query,
      addEventListener() {},
      removeEventListener() {},
    }))
  }
  afterEach(() => vi.unstubAllGlobals())

  test.each([
    { reduced: false, speed: 1500, advanced: true },
    { reduced: true, speed: 0, advanced: false },
  ])('reduced motion $reduced: fade of $speed ms, advances by itself: $advanced', async ({ reduced, speed, advanced }) => {
    vi.useFakeTimers()
    preferReducedMotion(reduced)
    const wrapper = track(
      mount(Header, {
        props: { progressType: 'download', msg: '', swiperList: slides },
        global: { plugins: [createTranslation('en')], provide: { [APP_INFO as symbol]: appInfo, [THEME as symbol]: 'blue' } },
        attachTo: document.body,
      }),
    )
    await vi.advanceTimersByTimeAsync(10)
    const carousel = (wrapper.find('.carousel').element as HTMLElement & { swiper: { params: { speed: number }; realIndex: number } }).swiper
    expect(carousel.params.speed).toBe(speed)
    await vi.advanceTimersByTimeAsync(3000 + 1500 + 100)
    expect(carousel.realIndex !== 0).toBe(advanced)
  })
})

describe('motion asked for by the shell', () => {
  afterEach(() => {
    delete window.__loftwise_reduced_motion
    document.documentElement.classList.remove('reduce-motion')
  })

  test('the GTK shell flag stops the carousel and marks the document, without the media query', async () => {
    vi.useFakeTimers()
    window.__loftwise_reduced_motion = true
    markReducedMotion(document)
    expect(document.documentElement.classList.contains('reduce-motion')).toBe(true)
    const wrapper = track(
      mount(Header, {
        props: { progressType: 'download', msg: '', swiperList: [slide('slideItem00'), slide('slideItem01')] },
        global: { plugins: [createTranslation('en')], provide: { [APP_INFO as symbol]: appInfo, [THEME as symbol]: 'blue' } },
        attachTo: document.body,
      }),
    )
    await vi.advanceTimersByTimeAsync(5000)
    const carousel = (wrapper.find('.carousel').element as HTMLElement & { swiper: { params: { speed: number }; realIndex: number } }).swiper
    expect([carousel.params.speed, carousel.realIndex]).toEqual([0, 0])
  })
})
