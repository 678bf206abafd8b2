// The translation library warns once per load, so this file holds nothing else: its first
// translation instance is the one whose warnings are seen.
import { expect, test, vi } from 'vitest'
import { createTranslation, mergeCaptions } from '../src/translation'

test('the library prints nothing: no experimental interface, no message compiler missing', () => {
  const warnings = vi.spyOn(console, 'warn').mockImplementation(() => {})
  const translation = createTranslation('de', {
    en: { '%{app} Installer': '%{app} Installer', 'only English': 'English text' },
    de: { '%{app} Installer': '%{app} Installationsprogramm' },
  })
  mergeCaptions(translation, { de: { slideItem00: 'Jeden Livestream aufnehmen' } })
  expect(translation.global.t('%{app} Installer', { app: 'A' })).toBe('A Installationsprogramm')
  expect(translation.global.t('slideItem00')).toBe('Jeden Livestream aufnehmen')
  expect(translation.global.t('only English')).toBe('English text')
  expect(warnings.mock.calls.map((call) => String(call[0]))).toEqual([])
})
