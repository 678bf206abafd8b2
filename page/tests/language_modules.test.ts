// Every language module the page ships: all 48 there, the same keys as English (Arabic
// without the title), placeholders kept, and real translations rather than English copies.
import { describe, expect, test } from 'vitest'
import { LANGUAGE_CODES } from '../src/language'
import { bundledModules } from '../src/translation'

const modules = bundledModules()
const english = modules.en
const englishKeys = Object.keys(english ?? {}).sort()
const TITLE = '%{app} Installer'
// Texts that read the same in many languages.
const SHARED_WORDS = new Set(['OK'])

describe('language modules', () => {
  test('exactly the 48 codes, and English holds its own texts', () => {
    expect(Object.keys(modules).sort()).toEqual([...LANGUAGE_CODES].sort())
    expect(english.Quit).toBe('Exit')
    expect(english['Getting installation information']).toBe('Retrieving installation info')
    expect(english['Are you sure you want to exit the installation ?']).toBe('Are you sure you want to exit the installation?')
  })

  test.each(LANGUAGE_CODES.filter((code) => code !== 'en'))('%s', (code) => {
    const messages = modules[code]
    const expectedKeys = code === 'ar' ? englishKeys.filter((key) => key !== TITLE) : englishKeys
    expect(Object.keys(messages).sort()).toEqual(expectedKeys)
    for (const [key, text] of Object.entries(messages)) {
      expect(typeof text, key).toBe('string')
      expect(text.trim(), key).not.toBe('')
      // A placeholder of the English text is kept, and no other one appears.
      expect(text.match(/%\{\w+\}/g) ?? [], key).toEqual(english[key].match(/%\{\w+\}/g) ?? [])
    }
    const copied = Object.keys(messages).filter((key) => !SHARED_WORDS.has(english[key]) && messages[key] === english[key])
    expect(copied.length, `texts left in English: ${copied.join(', ')}`).toBeLessThanOrEqual(2)
  })
})

describe('typography', () => {
  // French sets "?", "!", ":" and ";" apart with a space that never breaks, so the mark never
  // starts a line of its own.
  test.each(['fr'])('%s: a no-break space before ? ! : ;', (code) => {
    for (const [key, text] of Object.entries(modules[code])) {
      for (const match of text.matchAll(/[?!:;]/g)) {
        expect(text[match.index - 1], `${key}: ${text}`).toMatch(/[\u00a0\u202f]/)
      }
    }
  })

  test('German status words are not first-person fragments', () => {
    expect(modules.de.Downloading).toBe('Wird heruntergeladen')
    expect(modules.de.Installing).toBe('Wird installiert')
  })
})
