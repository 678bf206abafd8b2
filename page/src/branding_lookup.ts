// How the page reads one branding value. Kept apart from the built-in documents so that it
// can be exercised with any document.

/** The platform section of appInfo this installer reads. */
export const platform = 'mac'

/**
 * A branding value: the top level of appInfo first; when that is absent or an empty text,
 * the platform section. A top-level "feedURL" or "trace" therefore overrides the section's.
 */
export function lookupBrandingValue(info: Record<string, any>, key: string, section: string = platform): any {
  const top = info[key]
  if (top !== undefined && top !== null && top !== '') return top
  return info[section]?.[key]
}
