// The group view puts a log's text into the page as text: markup in a log stays characters.
import { test, vi } from 'vitest'
import assert from 'node:assert/strict'
import { flushPromises, mount } from '@vue/test-utils'
import Group from '../src/components/Group.vue'
import { parseRoute } from '../src/route'

test('a log holding markup is shown as text, its failure and cause lines marked', async () => {
  const log =
    '[2026-12-02][11:00:00][loftwise][INFO] install a\n' +
    '[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: <script>window.ran = 1</script>\n' +
    '[2026-12-02][11:00:05][loftwise][ERROR] cause: <img src=x onerror="window.ran = 2">\n'
  const answers: Record<string, unknown> = {
    '/api/v1/group': {
      group: { signature: '<b>sig</b>', count: 1, first_seen: '2026-12-02T11:00:05Z', last_seen: '2026-12-02T11:00:05Z', trend: [1], installer_versions: [], product_versions: [], systems: [], architectures: [] },
      reports: [{ guid: 'g1', received_at: '2026-12-02T11:00:05Z', installer_version: '1', product_version: '2', system: 's', architecture: 'a', stage: 'Installing' }],
      next_cursor: null,
    },
    '/api/v1/reports/g1': { guid: 'g1', log, log_problem: '' },
  }
  vi.stubGlobal('fetch', async (address: string) => new Response(JSON.stringify(answers[address.split('?')[0]]), { status: 200 }))
  const route = parseRoute('#/group?signature=%3Cb%3Esig%3C%2Fb%3E&search=window', '2026-12-18')
  const range = { from: '2026-11-01T00:00:00Z', to: '2026-12-19T00:00:00Z', installerVersion: '', productVersion: '' }
  const wrapper = mount(Group, { props: { route, range } })
  await flushPromises()
  await flushPromises()
  const shown = wrapper.get('[data-test=log]')
  assert.equal(shown.findAll('script').length, 0)
  assert.equal(shown.findAll('img').length, 0)
  assert.match(shown.text(), /<script>window\.ran = 1<\/script>/)
  assert.equal(wrapper.get('[data-test=signature]').text(), '<b>sig</b>')
  assert.deepEqual(shown.findAll('li').map((line) => line.attributes('data-kind')), ['plain', 'failure', 'cause'])
  assert.equal(shown.findAll('mark').length, 2) // the search text, found on both lines
  vi.unstubAllGlobals()
})
