// Reports the stages the installation reaches to the vendor's tracking pages, which the
// backend loads in its hidden tracer window.

/** Tracking states; the first three are the backend's state words. */
export const TRACKING = {
  PARSE: 'Parsing',
  DOWNLOAD: 'Downloading',
  INSTALL: 'Installing',
  ERROR: 'error',
  SUCCESS: 'success',
  NONE: 'none',
} as const

export type Trace = Partial<Record<'download' | 'install' | 'success' | 'error', string>>

/**
 * The tracking page for a state: the override for every state when there is one; otherwise
 * the trace object's page for the state, and none for PARSE.
 */
export function trackingAddress(state: string, override: string, trace: Trace): string {
  if (override) return override
  switch (state) {
    case TRACKING.INSTALL: return trace.install ?? ''
    case TRACKING.DOWNLOAD: return trace.download ?? ''
    case TRACKING.SUCCESS: return trace.success ?? ''
    case TRACKING.ERROR: return trace.error ?? ''
    default: return ''
  }
}

/**
 * The address actually loaded. The state and a cache-breaking time are appended as they are,
 * even to an address that already holds a query: the tracking pages expect exactly this.
 */
export function trackingUrl(address: string, state: string, nowMs: number): string {
  return address + '?state=' + state + '&nocache=' + nowMs
}

export interface StateReporter {
  /** The tracking address override of the environment; empty for none. */
  override: string
  /** Reports a state unless it is the one reported last. Never throws. */
  report(state: string): void
}

export function createStateReporter(options: {
  post(url: string): Promise<unknown>
  trace(): Trace | undefined
  now?(): number
}): StateReporter {
  const now = options.now ?? Date.now
  let lastReported: string = TRACKING.NONE
  const reporter: StateReporter = {
    override: '',
    report(state: string): void {
      try {
        if (state === lastReported) return
        lastReported = state
        const address = trackingAddress(state, reporter.override, options.trace() ?? {})
        if (!address) return
        options.post(trackingUrl(address, state, now())).catch((error) => console.error('can not postStateToTracker', error))
      } catch (error) {
        console.error('can not postStateToTracker', error)
      }
    },
  }
  return reporter
}
