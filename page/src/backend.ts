// The page's side of the window shell: commands, events and window operations.
//
// Commands and window operations travel through one WebKit script message handler,
// "loftwise", which exists only in the main window. postMessage returns a Promise that
// resolves with the command's JSON value or rejects with the error text.
//   command:          {cmd: "init", args: {...}}
//   window operation: {shell: "set_size", args: {width, height}}
// Events arrive as calls of window.__loftwise_receive(batch), where batch holds the
// pending events of one frame as [name, payload JSON text, name, payload JSON text, ...].

type Bridge = { postMessage(message: unknown): Promise<unknown> }
type Handler<T> = (event: { event: string; payload: T }) => void

const closeRequestedEvent = 'loftwise://close-requested'

declare global {
  interface Window {
    __loftwise_receive?: (batch: string[]) => void
    /** WebKit's script message handlers; only the main window has ours. */
    webkit?: { messageHandlers?: { loftwise?: Bridge } }
  }
}

function bridge(): Bridge | undefined {
  return window.webkit?.messageHandlers?.loftwise
}

function errorText(error: unknown): string {
  if (typeof error === 'string') return error
  if (error instanceof Error) return error.message
  return String(error)
}

async function post(message: unknown): Promise<unknown> {
  const handler = bridge()
  if (!handler) throw 'the backend is not available in this window'
  try {
    return await handler.postMessage(message)
  } catch (error) {
    throw errorText(error)
  }
}

/** Calls a backend command; rejects with the error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, string> = {}): Promise<T> {
  return post({ cmd, args }) as Promise<T>
}

const listeners = new Map<string, Set<Handler<unknown>>>()

function receive(batch: string[]): void {
  for (let index = 0; index + 1 < batch.length; index += 2) {
    const handlers = listeners.get(batch[index])
    if (!handlers || handlers.size === 0) continue
    let payload: unknown
    try {
      payload = JSON.parse(batch[index + 1])
    } catch {
      continue
    }
    for (const handler of [...handlers]) {
      try {
        handler({ event: batch[index], payload })
      } catch (error) {
        console.error(error)
      }
    }
  }
}
window.__loftwise_receive = receive

/** Subscribes to a backend event; returns the function that ends the subscription. */
export function listen<T = unknown>(event: string, handler: Handler<T>): () => void {
  let handlers = listeners.get(event)
  if (!handlers) listeners.set(event, (handlers = new Set()))
  const own: Handler<T> = (received) => handler(received)
  handlers.add(own as Handler<unknown>)
  return () => {
    handlers!.delete(own as Handler<unknown>)
  }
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
const closeHandlers = new Set<CloseHandler>()

listen(closeRequestedEvent, async () => {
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

/** Operations on the page's own window (the main window). */
export const appWindow = {
  /** Sets the inner size in logical pixels; the user still cannot resize the window. */
  setSize(width: number, height: number): Promise<void> {
    return post({ shell: 'set_size', args: { width, height } }).then(() => undefined)
  },
  /** The user asked to close the window. Unless a handler calls preventDefault, it closes. */
  onCloseRequested(handler: CloseHandler): () => void {
    closeHandlers.add(handler)
    if (closeHandlers.size === 1) void post({ shell: 'intercept_close', args: { enabled: true } }).catch(console.error)
    return () => {
      closeHandlers.delete(handler)
      if (closeHandlers.size === 0) void post({ shell: 'intercept_close', args: { enabled: false } }).catch(console.error)
    }
  },
}
