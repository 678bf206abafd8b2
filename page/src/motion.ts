// Whether the user asked the system for less motion: the media query prefers-reduced-motion.
// WebKitGTK answers it from GTK's gtk-enable-animations, WKWebView from the Mac's own
// accessibility setting. It is followed while the page runs, so turning the setting on stops
// the carousel at once.
import { onBeforeUnmount, readonly, ref, type Ref } from 'vue'

export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)'

export function usePrefersReducedMotion(): Readonly<Ref<boolean>> {
  const query = typeof window.matchMedia === 'function' ? window.matchMedia(REDUCED_MOTION_QUERY) : undefined
  const reduced = ref(query?.matches ?? false)
  const follow = (event: MediaQueryListEvent) => {
    reduced.value = event.matches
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
