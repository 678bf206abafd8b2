// The page's backend over a fake window: the command and event names agree with the
// backend's sources, every answer and payload is checked before the page sees it, and names
// the page does not know go nowhere.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { readdirSync, readFileSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { createBackend, type BackendHost } from '../src/backend'
import { answerGuards, payloadGuards } from '../src/protocol'

const backendSources = resolve(__dirname, '../../backend/src')

function sourceFiles(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const path = join(folder, entry.name)
    if (entry.isDirectory()) return sourceFiles(path)
    return /\.(hpp|cpp|mm)$/.test(entry.name) ? [path] : []
  })
}

describe('names shared with the backend', () => {
  test('the commands are those of the backend command table', () => {
    const source = readFileSync(join(backendSources, 'core/commands.cpp'), 'utf8')
    const table = source.slice(source.indexOf('command_table()'), source.indexOf('return table;'))
    // Each entry opens with its name on a line of its own: {"install",
    const names = [...table.matchAll(/^\s*\{"([^"]+)",\s*$/gm)].map((match) => match[1])
    expect(names.length).toBeGreaterThan(0)
    expect(Object.keys(answerGuards).sort()).toEqual(names.sort())
  })

  test('the events are those the backend names as events', () => {
    const names = sourceFiles(backendSources).flatMap((path) =>
      [...readFileSync(path, 'utf8').matchAll(/std::string_view\s+\w+_event\s*=\s*"([^"]+)"/g)].map((match) => match[1]),
    )
    expect(names.length).toBeGreaterThan(0)
    expect(Object.keys(payloadGuards).sort()).toEqual([...new Set(names)].sort())
  })
})

function fakeWindow(answer: (message: { cmd?: string; shell?: string; args: unknown }) => unknown = () => null) {
  const posted: unknown[] = []
  const host: BackendHost = {
    webkit: {
      messageHandlers: {
        loftwise: {
          postMessage: async (message: unknown) => {
            posted.push(message)
            return answer(message as { cmd?: string; args: unknown })
          },
        },
      },
    },
  }
  const backend = createBackend(host)
  const receive = (...batch: string[]) => host.__loftwise_receive!(batch)
  return { host, backend, posted, receive }
}

let errors: ReturnType<typeof vi.spyOn>
beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => vi.restoreAllMocks())

const state = { state: 'Downloading', role: null, progress: 12.5, total_bytes: 4096 }

describe('event payloads', () => {
  // Payloads as the backend writes them, and shapes it never sends.
  const cases: { title: string; event: 'install_state_changed' | 'install_finished'; payload: string; delivered: boolean }[] = [
    { title: 'a state', event: 'install_state_changed', payload: JSON.stringify(state), delivered: true },
    {
      title: 'a state with resumed bytes and a role',
      event: 'install_state_changed',
      payload: '{"state":"Installing","role":"plugins","progress":null,"total_bytes":null,"resumed_bytes":100}',
      delivered: true,
    },
    { title: 'a failure', event: 'install_finished', payload: '{"error":true,"message":"Download failed"}', delivered: true },
    { title: 'a success', event: 'install_finished', payload: '{"error":false,"message":null}', delivered: true },
    { title: 'a state without its stage', event: 'install_state_changed', payload: '{"role":null,"progress":1,"total_bytes":1}', delivered: false },
    { title: 'a progress as text', event: 'install_state_changed', payload: JSON.stringify({ ...state, progress: '12' }), delivered: false },
    { title: 'a state missing total_bytes', event: 'install_state_changed', payload: '{"state":"Parsing","role":null,"progress":null}', delivered: false },
    { title: 'resumed bytes as null', event: 'install_state_changed', payload: JSON.stringify({ ...state, resumed_bytes: null }), delivered: false },
    { title: 'a finish whose error is text', event: 'install_finished', payload: '{"error":"true","message":null}', delivered: false },
    { title: 'a finish whose message is a number', event: 'install_finished', payload: '{"error":true,"message":5}', delivered: false },
    { title: 'an array', event: 'install_finished', payload: '[true,null]', delivered: false },
    { title: 'null', event: 'install_finished', payload: 'null', delivered: false },
    { title: 'text that is not JSON', event: 'install_finished', payload: '{"error":', delivered: false },
  ]

  test.each(cases)('$title: delivered $delivered', ({ event, payload, delivered }) => {
    const { backend, receive } = fakeWindow()
    const handler = vi.fn()
    backend.listen(event, handler)
    receive(event, payload)
    if (delivered) {
      expect(handler).toHaveBeenCalledExactlyOnceWith({ event, payload: JSON.parse(payload) })
      expect(errors).not.toHaveBeenCalled()
    } else {
      expect(handler).not.toHaveBeenCalled()
      expect(errors).toHaveBeenCalledOnce()
    }
  })

  test('an event of an unknown name is logged and dropped; the rest of its batch arrives', () => {
    const { backend, receive } = fakeWindow()
    const handler = vi.fn()
    backend.listen('install_state_changed', handler)
    receive('install_state_change', JSON.stringify(state), 'install_state_changed', JSON.stringify(state))
    expect(handler).toHaveBeenCalledExactlyOnceWith({ event: 'install_state_changed', payload: state })
    expect(errors).toHaveBeenCalledWith('dropped an event of unknown name', 'install_state_change')
  })

  test('a listener gets only its own event, and no more once it has stopped', () => {
    const { backend, receive } = fakeWindow()
    const finished = vi.fn()
    const stop = backend.listen('install_finished', finished)
    receive('install_state_changed', JSON.stringify(state), 'install_finished', '{"error":false,"message":null}')
    stop()
    receive('install_finished', '{"error":false,"message":null}')
    expect(finished).toHaveBeenCalledOnce()
  })

  test('the type check refuses an unknown event; at run time it is refused too', () => {
    const { backend } = fakeWindow()
    // @ts-expect-error the backend sends no such event
    expect(() => backend.listen('install_started', () => {})).toThrow(TypeError)
  })

  test('a close request closes the window unless a handler prevents it', async () => {
    const { backend, posted, receive } = fakeWindow()
    receive('loftwise://close-requested', 'null')
    await vi.waitFor(() => expect(posted).toEqual([{ shell: 'close', args: {} }]))
    posted.length = 0
    const stop = backend.appWindow.onCloseRequested((event) => event.preventDefault())
    receive('loftwise://close-requested', 'null')
    await Promise.resolve()
    stop()
    expect(posted).toEqual([
      { shell: 'intercept_close', args: { enabled: true } },
      { shell: 'intercept_close', args: { enabled: false } },
    ])
  })
})

describe('command answers', () => {
  test('a command posts its name and arguments and resolves with a fitting answer', async () => {
    const { backend, posted } = fakeWindow((message) => (message.cmd === 'init' ? '{"env":{"traceURL":""}}' : null))
    await expect(backend.invoke('init')).resolves.toBe('{"env":{"traceURL":""}}')
    await expect(backend.invoke('log', { message: 'frontend init' })).resolves.toBeNull()
    expect(posted).toEqual([
      { cmd: 'init', args: {} },
      { cmd: 'log', args: { message: 'frontend init' } },
    ])
  })

  test.each([
    { title: 'init answering an object', cmd: 'init' as const, answer: { env: {} } },
    { title: 'init answering null', cmd: 'init' as const, answer: null },
    { title: 'quit_app answering text', cmd: 'quit_app' as const, answer: 'bye' },
    { title: 'quit_app answering nothing', cmd: 'quit_app' as const, answer: undefined },
  ])('$title is rejected', async ({ cmd, answer }) => {
    const { backend } = fakeWindow(() => answer)
    await expect(backend.invoke(cmd)).rejects.toBe(`unexpected answer of command ${cmd}`)
    expect(errors).toHaveBeenCalledOnce()
  })

  test('the type check refuses an unknown command and missing arguments; at run time nothing is posted', async () => {
    const { backend, posted } = fakeWindow()
    // @ts-expect-error the backend has no such command
    await expect(backend.invoke('uninstall')).rejects.toBe('command uninstall not found')
    // @ts-expect-error log needs its message
    await expect(backend.invoke('log')).resolves.toBeNull()
    expect(posted).toEqual([{ cmd: 'log', args: {} }])
  })

  test("the backend's error text, and a window without the backend", async () => {
    const { backend } = fakeWindow(() => {
      throw new Error('invalid args `url` for command `post_state_to_tracer`')
    })
    await expect(backend.invoke('post_state_to_tracer', { url: 'x' })).rejects.toBe('invalid args `url` for command `post_state_to_tracer`')
    await expect(createBackend({}).invoke('init')).rejects.toBe('the backend is not available in this window')
  })
})
