// The page's side of the window shell: commands, events and window operations.
//
// Commands and window operations travel through one WebKit script message handler,
// "loftwise", which exists only in the main window. postMessage returns a Promise that
// resolves with the command's JSON value or rejects with the error text.
//   command:          {cmd: "init", args: {...}}
//   window operation: {shell: "set_size", args: {width, height}}
// Events arrive as calls of window.__loftwise_receive(batch), where batch holds the
// pending events of one frame as [name, payload JSON text, name, payload JSON text, ...].
//
// Only the commands and events of ./protocol can be named, and every answer and payload is
// checked against its shape there before the page sees it: a command whose answer does not
// match is rejected, an event whose payload does not match is logged and dropped.
import {
  CLOSE_REQUESTED_EVENT,
  answerGuards,
  isCommandName,
  isEventName,
  payloadGuards,
  type CommandAnswer,
  type CommandArguments,
  type CommandName,
  type EventName,
  type Events,
} from './protocol'

type Bridge = { postMessage(message: unknown): Promise<unknown> }

/** What the backend needs of the page's window: the shell's message handler and the place events are delivered to. */
export interface BackendHost {
  __loftwise_receive?: (batch: string[]) => void
  /** WebKit's script message handlers; only the main window has ours. */
  webkit?: { messageHandlers?: { loftwise?: Bridge } }
}

declare global {
  interface Window {
    __loftwise_receive?: BackendHost['__loftwise_receive']
    webkit?: BackendHost['webkit']
  }
}

export type EventHandler<E extends EventName> = (event: { event: E; payload: Events[E] }) => void

/** A command's arguments, which may be left out when it takes none. */
type ArgumentsOf<C extends CommandName> = Record<string, never> extends CommandArguments<C> ? [args?: CommandArguments<C>] : [args: CommandArguments<C>]

export interface Backend {
  /** Calls a backend command; rejects with the error text. */
  invoke<C extends CommandName>(cmd: C, ...args: ArgumentsOf<C>): Promise<CommandAnswer<C>>
  /** Subscribes to a backend event; returns the function that ends the subscription. */
  listen<E extends EventName>(event: E, handler: EventHandler<E>): () => void
  /** Operations on the page's own window (the main window). */
  appWindow: AppWindow
}

export class CloseRequestedEvent {
  private prevented = false
  preventDefault(): void {
    this.prevented = true
  }
  isPreventDefault(): boolean {
    return this.prevented
  }
}

type CloseHandler = (event: CloseRequestedEvent) => void | Promise<void>

export interface AppWindow {
  /** Sets the inner size in logical pixels; the user still cannot resize the window. */
  setSize(width: number, height: number): Promise<void>
  /** The user asked to close the window. Unless a handler calls preventDefault, it closes. */
  onCloseRequested(handler: CloseHandler): () => void
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}

/** The backend of the window `host`: from here on, the host's events are delivered to its listeners. */
export function createBackend(host: BackendHost): Backend {
  async function post(message: unknown): Promise<unknown> {
    const handler = host.webkit?.messageHandlers?.loftwise
    if (!handler) throw 'the backend is not available in this window'
    try {
      return await handler.postMessage(message)
    } catch (error) {
      throw errorText(error)
    }
  }

  async function invoke<C extends CommandName>(cmd: C, ...args: ArgumentsOf<C>): Promise<CommandAnswer<C>> {
    // The type check keeps the page's own calls to known names; this keeps everything else.
    if (!isCommandName(cmd)) throw `command ${String(cmd)} not found`
    const answer = await post({ cmd, args: args[0] ?? {} })
    const fits: (value: unknown) => value is CommandAnswer<C> = answerGuards[cmd]
    if (!fits(answer)) {
      console.error('the answer of command', cmd, 'does not have the expected shape:', answer)
      throw `unexpected answer of command ${cmd}`
    }
    return answer
  }

  type AnyHandler = (event: { event: EventName; payload: unknown }) => void
  const listeners = new Map<EventName, Set<AnyHandler>>()

  function deliver(name: string, text: string): void {
    if (!isEventName(name)) {
      console.error('dropped an event of unknown name', name)
      return
    }
    const handlers = listeners.get(name)
    if (!handlers || handlers.size === 0) return
    let payload: unknown
    try {
      payload = JSON.parse(text)
    } catch {
      console.error('dropped event', name, 'whose payload is not JSON')
      return
    }
    if (!payloadGuards[name](payload)) {
      console.error('dropped event', name, 'whose payload does not have the expected shape:', text)
      return
    }
    for (const handler of [...handlers]) {
      try {
        handler({ event: name, payload })
      } catch (error) {
        console.error(error)
      }
    }
  }

  host.__loftwise_receive = (batch: string[]): void => {
    for (let index = 0; index + 1 < batch.length; index += 2) deliver(batch[index], batch[index + 1])
  }

  function listen<E extends EventName>(event: E, handler: EventHandler<E>): () => void {
    if (!isEventName(event)) throw new TypeError(`no such event: ${String(event)}`)
    let handlers = listeners.get(event)
    if (!handlers) listeners.set(event, (handlers = new Set()))
    // Delivered only after the payload passed the check of this event's guard.
    const own: AnyHandler = (received) => handler(received as { event: E; payload: Events[E] })
    handlers.add(own)
    return () => {
      handlers.delete(own)
    }
  }

  const closeHandlers = new Set<CloseHandler>()
  listen(CLOSE_REQUESTED_EVENT, async () => {
    const request = new CloseRequestedEvent()
    for (const handler of [...closeHandlers]) {
      try {
        await handler(request)
      } catch (error) {
        console.error(error)
      }
    }
    if (!request.isPreventDefault()) await post({ shell: 'close', args: {} }).catch(console.error)
  })

  const appWindow: AppWindow = {
    setSize(width, height) {
      return post({ shell: 'set_size', args: { width, height } }).then(() => undefined)
    },
    onCloseRequested(handler) {
      closeHandlers.add(handler)
      if (closeHandlers.size === 1) void post({ shell: 'intercept_close', args: { enabled: true } }).catch(console.error)
      return () => {
        closeHandlers.delete(handler)
        if (closeHandlers.size === 0) void post({ shell: 'intercept_close', args: { enabled: false } }).catch(console.error)
      }
    },
  }

  return { invoke, listen, appWindow }
}
