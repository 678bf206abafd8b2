// The translation instance: every language module, the language chosen from the web view's
// preferred language, English as fall-back, and the slide captions of the branding merged in.
import { createI18n, type I18n, type MessageContext, type MessageFunction, type MessageResolver, type PathValue } from 'vue-i18n'
import { chooseLanguage, FALLBACK_LANGUAGE } from './language'

export type Messages = Record<string, string>

/** Every module under src/lang, by its code (the file name without ".json"). */
export function bundledModules(): Record<string, Messages> {
  const files = import.meta.glob<Messages>('./lang/*.json', { eager: true, import: 'default' })
  const modules: Record<string, Messages> = {}
  for (const [path, messages] of Object.entries(files)) modules[path.replace(/^.*\/(.*)\.json$/, '$1')] = messages
  return modules
}

// The library's own defaults for "no message schema"; any narrower type sends the compiler
// into endless instantiation where a lookup is passed on.
// eslint-disable-next-line @typescript-eslint/no-empty-object-type
export type Translation = I18n<{}, {}, {}, string, false>

/**
 * Keys are whole English phrases with dots and question marks in them ("please be
 * patient..."), so a key is never read as a path into nested messages.
 */
const wholeKey: MessageResolver = (messages, key) => {
  if (messages === null || typeof messages !== 'object') return null
  const value = (messages as Record<string, PathValue>)[key]
  return value === undefined ? null : value
}

/**
 * Texts are plain: "%{name}" takes the named value, everything else is shown as written, so a
 * translation or a caption may hold "@", "|" or braces of its own.
 */
export function compilePlainMessage(message: unknown): (context: { named(key: string): unknown }) => string {
  const text = typeof message === 'string' ? message : ''
  const parts = text.split(/%\{(\w+)\}/) // odd indexes are placeholder names
  return ({ named }) =>
    parts
      .map((part, index) => {
        if (index % 2 === 0) return part
        const value = named(part)
        return value === undefined || value === null ? '' : String(value)
      })
      .join('')
}

/**
 * Every text becomes a message function before the library sees it. The library runs message
 * functions as they are (the form of precompiled messages), so it needs no message compiler:
 * neither its own, which reads "@", "|" and braces as syntax, nor a custom one, which it
 * announces as experimental.
 */
function asMessageFunctions(messages: Messages): Record<string, MessageFunction> {
  const compiled: Record<string, MessageFunction> = {}
  for (const [key, text] of Object.entries(messages)) {
    const fill = compilePlainMessage(text)
    compiled[key] = ((context: MessageContext) => fill(context)) as MessageFunction
  }
  return compiled
}

export function createTranslation(preferredTag: string | undefined, modules: Record<string, Messages> = bundledModules()): Translation {
  const messages: Record<string, Record<string, MessageFunction>> = {}
  for (const [code, texts] of Object.entries(modules)) messages[code] = asMessageFunctions(texts)
  return createI18n({
    legacy: false,
    locale: chooseLanguage(preferredTag, Object.keys(modules)),
    fallbackLocale: FALLBACK_LANGUAGE,
    messages,
    messageResolver: wholeKey,
    missingWarn: false,
    fallbackWarn: false,
  }) as unknown as Translation
}

/** Where captions can be merged: the translation instance, or its global composer inside a component. */
export interface MessageTable {
  mergeLocaleMessage(locale: string, messages: Record<string, MessageFunction>): void
}

/** The captions of the branding ("locale": code -> slide name -> caption) join the messages. */
export function mergeCaptions(target: Translation | MessageTable, captions: Record<string, Messages> | undefined): void {
  const table: MessageTable = 'global' in target ? (target.global as unknown as MessageTable) : target
  for (const [code, messages] of Object.entries(captions ?? {})) table.mergeLocaleMessage(code, asMessageFunctions(messages))
}

/**
 * A message from the backend: shown translated when it is a message key (in the chosen
 * language or in English), otherwise exactly as it came.
 */
export interface Lookup {
  t(key: string): string
  te(key: string, locale?: string): boolean
}

export function translateMessage(lookup: Lookup, message: string | null | undefined): string {
  if (!message) return ''
  if (lookup.te(message) || lookup.te(message, FALLBACK_LANGUAGE)) return lookup.t(message)
  return message
}
