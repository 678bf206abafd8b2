// Loaded beside axe-core into a test copy of the built page (test_gui_page_access.sh,
// test_gui_page_motion.sh). It stands between the shell and the page's event receiver and
// takes events of its own:
//   axe_run {"label": L}           runs axe-core on the document and reports through the log
//                                  command: "axe L {violations, focused}"
//   test_click {"selector": S}     clicks the element, as a user would
//   motion_report {}               reports "motion query=Q shell=S slide=N": the media query
//                                  prefers-reduced-motion, the GTK shell's flag and the
//                                  carousel's current slide
// Every other event goes on to the page. Results travel through the page's own bridge, so the
// probe prints them as "command log ...".
(function () {
  let pageReceiver
  const post = (message) => window.webkit.messageHandlers.loftwise.postMessage({ cmd: 'log', args: { message } })

  function describeFocus() {
    const element = document.activeElement
    if (!element || element === document.body) return ''
    return (element.className && typeof element.className === 'string' ? element.className : element.tagName).trim()
  }

  async function runAxe(label) {
    const result = await window.axe.run(document, { resultTypes: ['violations'] })
    const violations = []
    for (const rule of result.violations) {
      if (rule.impact !== 'serious' && rule.impact !== 'critical') continue
      for (const node of rule.nodes) {
        const data = (node.any[0] && node.any[0].data) || {}
        violations.push({ rule: rule.id, impact: rule.impact, target: node.target.join(' '), fg: data.fgColor || '', bg: data.bgColor || '' })
      }
    }
    post('axe ' + label + ' ' + JSON.stringify({ violations, focused: describeFocus() }))
  }

  function receive(batch) {
    const passed = []
    for (let index = 0; index + 1 < batch.length; index += 2) {
      const name = batch[index]
      if (name === 'axe_run') {
        runAxe(JSON.parse(batch[index + 1]).label).catch((error) => post('axe failed ' + error))
      } else if (name === 'motion_report') {
        const carousel = document.querySelector('.carousel')
        const slide = carousel && carousel.swiper ? carousel.swiper.realIndex : -1
        const query = window.matchMedia('(prefers-reduced-motion: reduce)').matches
        post('motion query=' + query + ' shell=' + (window.__loftwise_reduced_motion === true) + ' slide=' + slide)
      } else if (name === 'test_click') {
        const element = document.querySelector(JSON.parse(batch[index + 1]).selector)
        if (element) element.click()
        else post('test_click found nothing')
      } else {
        passed.push(name, batch[index + 1])
      }
    }
    if (passed.length && pageReceiver) pageReceiver(passed)
  }

  Object.defineProperty(window, '__loftwise_receive', {
    configurable: true,
    get: () => receive,
    set: (receiver) => {
      pageReceiver = receiver
    },
  })
})()
