// Whether the user asked the system for less motion. WKWebView answers the media query
// prefers-reduced-motion from the Mac's own setting and follows it while the page runs.
// WebKitGTK leaves the query false whatever GTK's gtk-enable-animations says, so the GTK
// shell sets window.__loftwise_reduced_motion when animations are off; either one is enough.
import { onBeforeUnmount, readonly, ref, type Ref } from 'vue'

export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)'
/** The class on the document element while motion is reduced (style.css). */
export const REDUCED_MOTION_CLASS = 'reduce-motion'

declare global {
  interface Window {
    /** Set by the GTK shell when gtk-enable-animations is off. */
    __loftwise_reduced_motion?: boolean
  }
}

function shellAsksForLessMotion(): boolean {
  return window.__loftwise_reduced_motion === true
}

/** At start-up: the class that stills the page's own transitions when the shell asked. */
export function markReducedMotion(document: Document): void {
  if (shellAsksForLessMotion()) document.documentElement.classList.add(REDUCED_MOTION_CLASS)
}

export function usePrefersReducedMotion(): Readonly<Ref<boolean>> {
  const query = typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION_QUERY) : undefined
  const reduced = ref(shellAsksForLessMotion() || (query?.matches ?? false))
  const follow = (event: MediaQueryListEvent) => {
    reduced.value = shellAsksForLessMotion() || event.matches
  }
  query?.addEventListener('change', follow)
  onBeforeUnmount(() => query?.removeEventListener('change', follow))
  return readonly(reduced)
}

/** Carousel settings: the fade and the advance every 3 s, or neither when motion is reduced. */
export function carouselMotion(reduced: boolean): {
  speed: number
  autoplay: false | { delay: number; disableOnInteraction: boolean; pauseOnMouseEnter: boolean }
} {
  if (reduced) return { speed: 0, autoplay: false }
  return { speed: 1500, autoplay: { delay: 3000, disableOnInteraction: false, pauseOnMouseEnter: false } }
}
