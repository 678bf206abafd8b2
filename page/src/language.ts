// Which language module the page shows, from the web view's preferred language tag.
// Pure, so that the whole table of tags can be tested.

/** The language modules the page ships (src/lang/<code>.json). */
export const LANGUAGE_CODES = [
  'ar', 'az', 'bg', 'br', 'bs', 'ca', 'cs', 'da', 'de', 'el', 'en', 'es', 'eu', 'fa', 'fi', 'fil',
  'fr', 'gl', 'he', 'hi', 'hr', 'hu', 'hy', 'id', 'it', 'ja', 'jv', 'ka', 'ko', 'mk', 'ms', 'mt',
  'nl', 'no', 'pl', 'pt', 'ro', 'ru', 'sk', 'sv', 'ta', 'th', 'tr', 'ua', 'vi', 'zh_CN', 'zh_TW', 'zu',
] as const

export const FALLBACK_LANGUAGE = 'en'

/** Languages written right to left. */
const RIGHT_TO_LEFT = new Set(['ar', 'he', 'fa'])

/** Tags whose first six letters decide alone: en-GB is en, pt-BR is pt. */
const DECIDING_PREFIXES = ['en', 'fr', 'de', 'it', 'es', 'pt']

/** Primary subtags whose module goes by another code (old or macro-language codes). */
const PRIMARY_ALIASES: Record<string, string> = {
  uk: 'ua', // Ukrainian's module carries the country's code
  nb: 'no', // Norwegian Bokmål and Nynorsk read the Norwegian module
  nn: 'no',
  tl: 'fil', // Tagalog, the base of Filipino
  iw: 'he', // old code of Hebrew
  in: 'id', // old code of Indonesian
}

/** Chinese: the script subtag decides, else the region; bare "zh" is Simplified Chinese. */
function chineseModule(subtags: string[]): string {
  const lower = subtags.map((subtag) => subtag.toLowerCase())
  if (lower.includes('hant')) return 'zh_TW'
  if (lower.includes('hans')) return 'zh_CN'
  if (lower.some((subtag) => subtag === 'tw' || subtag === 'hk' || subtag === 'mo')) return 'zh_TW'
  return 'zh_CN'
}

/**
 * The module for a language tag. First the fixed rules (empty: English; exactly zh-CN and
 * zh-TW; the six deciding prefixes), then the tag itself when a module has that code; then
 * its primary language subtag (ja-JP shows Japanese, uk-UA Ukrainian, zh-Hant-HK
 * Traditional Chinese); only then English.
 */
export function chooseLanguage(tag: string | null | undefined, available: readonly string[] = LANGUAGE_CODES): string {
  if (!tag) return FALLBACK_LANGUAGE
  if (tag === 'zh-CN') return 'zh_CN'
  if (tag === 'zh-TW') return 'zh_TW'
  for (const prefix of DECIDING_PREFIXES) if (tag.startsWith(prefix)) return prefix
  if (available.includes(tag)) return tag
  const subtags = tag.split(/[-_]/)
  const primary = subtags[0].toLowerCase()
  if (primary === 'zh') return chineseModule(subtags.slice(1))
  const module = PRIMARY_ALIASES[primary] ?? primary
  if (available.includes(module)) return module
  return FALLBACK_LANGUAGE
}

/** The document's language tag for a module code (zh_CN becomes zh-CN). */
export function documentLanguage(code: string): string {
  return code.replace('_', '-')
}

export function isRightToLeft(code: string): boolean {
  return RIGHT_TO_LEFT.has(code)
}
