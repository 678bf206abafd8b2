// Which language the page shows, and how a text is found: the language, then English, then
// the key; "%{app}" filled; the branding's captions merged in; backend messages.
import { describe, expect, test } from 'vitest'
import { chooseLanguage, documentLanguage, isRightToLeft, LANGUAGE_CODES } from '../src/language'
import { createTranslation, mergeCaptions, translateMessage } from '../src/translation'

describe('language choice', () => {
  test.each([
    // The fixed rules.
    ['', 'en'],
    [undefined, 'en'],
    ['en-GB', 'en'],
    ['fr-CA', 'fr'],
    ['de-CH', 'de'],
    ['it-IT', 'it'],
    ['es-MX', 'es'],
    ['pt-BR', 'pt'],
    ['zh-CN', 'zh_CN'],
    ['zh-TW', 'zh_TW'],
    ['ja', 'ja'],
    ['fil', 'fil'],
    // A region outside the six prefixes: the primary language when it has a module.
    ['ja-JP', 'ja'],
    ['ko-KR', 'ko'],
    ['ru-RU', 'ru'],
    ['ar-EG', 'ar'],
    ['he-IL', 'he'],
    ['sr-Latn-RS', 'en'], // no Serbian module
    // Codes that differ from the module's name.
    ['uk', 'ua'],
    ['uk-UA', 'ua'],
    ['nb-NO', 'no'],
    ['tl-PH', 'fil'],
    // Chinese by script, then by region.
    ['zh-Hans-CN', 'zh_CN'],
    ['zh-SG', 'zh_CN'],
    ['zh-HK', 'zh_TW'],
    ['zh-MO', 'zh_TW'],
    ['zh-Hant', 'zh_TW'],
    ['zh-Hant-HK', 'zh_TW'],
    ['zh', 'zh_CN'],
    // Nothing fits.
    ['sw-KE', 'en'],
    ['x-unknown', 'en'],
  ])('%s shows %s', (tag, expected) => {
    expect(chooseLanguage(tag)).toBe(expected)
  })

  test('document language and direction', () => {
    expect(documentLanguage('zh_TW')).toBe('zh-TW')
    expect(LANGUAGE_CODES.filter(isRightToLeft)).toEqual(['ar', 'fa', 'he'])
  })
})

describe('lookup', () => {
  const modules = {
    en: { Retry: 'Retry', Quit: 'Exit', '%{app} Installer': '%{app} Installer', 'only English': 'English text' },
    de: { Retry: 'Erneut versuchen', Quit: 'Beenden', '%{app} Installer': '%{app} Installationsprogramm' },
    ar: { Retry: 'إعادة المحاولة' },
  }

  test('the language, then English, then the key', () => {
    const german = createTranslation('de-AT', modules).global
    expect(german.locale.value).toBe('de')
    expect(german.t('Retry')).toBe('Erneut versuchen')
    expect(german.t('only English')).toBe('English text')
    expect(german.t('no such key')).toBe('no such key')
    expect(createTranslation('en-US', modules).global.t('Quit')).toBe('Exit')
  })

  test('"%{app}" takes the product name; Arabic has no title and shows the English one', () => {
    expect(createTranslation('de', modules).global.t('%{app} Installer', { app: 'Sonvera Stream Recorder' })).toBe(
      'Sonvera Stream Recorder Installationsprogramm',
    )
    expect(createTranslation('ar', modules).global.t('%{app} Installer', { app: 'X' })).toBe('X Installer')
  })

  test('texts are plain: linked-message and plural signs are shown as written', () => {
    const translation = createTranslation('en', { en: { odd: 'mail@example.org | {x} %{app}' } })
    expect(translation.global.t('odd', { app: 'A' })).toBe('mail@example.org | {x} A')
  })

  test('captions join each language; a missing caption shows English, then the slide name', () => {
    const translation = createTranslation('de', modules)
    mergeCaptions(translation, {
      en: { slideItem00: 'Record any live stream', slideItem01: 'Save in HD' },
      de: { slideItem00: 'Jeden Livestream aufnehmen' },
      ja: { slideItem00: 'ライブ配信を録画' }, // a language the modules do not list still joins
    })
    const t = translation.global.t
    expect([t('slideItem00'), t('slideItem01'), t('slideItem02')]).toEqual(['Jeden Livestream aufnehmen', 'Save in HD', 'slideItem02'])
    expect(translation.global.t('Retry')).toBe('Erneut versuchen') // the module's texts stay
    expect(translation.global.t('slideItem00', {}, { locale: 'ja' })).toBe('ライブ配信を録画')
  })

  test('a backend message: a key is shown translated, any other text unchanged', () => {
    const lookup = createTranslation('de', modules).global
    expect(translateMessage(lookup, 'Retry')).toBe('Erneut versuchen')
    expect(translateMessage(lookup, 'only English')).toBe('English text')
    expect(translateMessage(lookup, 'Download failed')).toBe('Download failed')
    expect(translateMessage(lookup, 'get yml info failure: {status} @ 404 | x')).toBe('get yml info failure: {status} @ 404 | x')
    expect(translateMessage(lookup, '')).toBe('')
    expect(translateMessage(lookup, null)).toBe('')
  })
})
