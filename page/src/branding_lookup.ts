// How the page reads one branding value, and the shape of the two branding documents. Kept
// apart from the built-in documents so that it can be exercised with any document.
import type { Slide } from './slides'
import type { Trace } from './tracking'

/** The platform section of appInfo this installer reads. */
export const platform = 'mac'

/** The values the page looks up by key, at the top level or in the platform section. */
export interface BrandingValues {
  /** Product key: the install request's `product`. */
  app: string
  brand: string
  /** Display name: the install request's `name` and "%{app}" in texts. */
  name: string
  appId: string
  business: string
  /** Support address; carried, not used by the page. */
  email: string
  /** The release feed. */
  feedURL: string
  /** The four tracking pages. */
  trace: Trace
}

/** A level of appInfo: any value may be missing, or null in a hand-written document. */
export type BrandingSection = { [Key in keyof BrandingValues]?: BrandingValues[Key] | null }

/** appInfo: who the product is, where its feed and tracking pages are. */
export interface AppInfo extends BrandingSection {
  /** Written after a successful installation when present at the top level. */
  extraInfo?: unknown
  mac?: BrandingSection
  win?: BrandingSection
}

/** appResource: theme, window size, carousel slides and their captions. */
export interface AppResource {
  theme?: string
  window?: { width: number; height: number }
  swiper?: Slide[]
  /** Language code -> slide name -> caption. */
  locale?: Record<string, Record<string, string>>
}

/**
 * A branding value: the top level of appInfo first; when that is absent or an empty text,
 * the platform section. A top-level "feedURL" or "trace" therefore overrides the section's.
 */
export function lookupBrandingValue<Key extends keyof BrandingValues>(
  info: AppInfo,
  key: Key,
  section: 'mac' | 'win' = platform,
): BrandingValues[Key] | undefined {
  const top = info[key]
  if (top !== undefined && top !== null && top !== '') return top as BrandingValues[Key]
  return info[section]?.[key] ?? undefined
}
