// Runs an action at most once per window, on the leading and the trailing edge: the first
// call of a burst runs at once, the last one when the window ends, the ones between are
// dropped. Progress events come in bursts far faster than anyone can read them.

export interface Throttled<Arguments extends unknown[]> {
  (...args: Arguments): void
  /** Runs the pending trailing call now, if there is one. */
  flush(): void
  /** Drops the pending trailing call and ends the current window. */
  cancel(): void
}

export function throttle<Arguments extends unknown[]>(action: (...args: Arguments) => void, windowMs: number): Throttled<Arguments> {
  let timer: ReturnType<typeof setTimeout> | undefined
  let pending: Arguments | undefined

  const runPending = (): boolean => {
    if (!pending) return false
    const args = pending
    pending = undefined
    action(...args)
    return true
  }

  const openWindow = (): void => {
    timer = setTimeout(() => {
      timer = undefined
      // A trailing call opens a window of its own, so calls never come closer than windowMs.
      if (runPending()) openWindow()
    }, windowMs)
  }

  const throttled = ((...args: Arguments): void => {
    if (timer !== undefined) {
      pending = args
      return
    }
    openWindow()
    action(...args)
  }) as Throttled<Arguments>
  throttled.flush = () => {
    runPending()
  }
  throttled.cancel = () => {
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
    pending = undefined
  }
  return throttled
}
