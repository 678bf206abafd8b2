// Start-up of the page: the backend, translations, branding, theme, then the application.
import { createApp } from 'vue'
import App from './App.vue'
import { createBackend } from './backend'
import { appInfo, appResource } from './branding'
import { documentLanguage, isRightToLeft } from './language'
import { APP_INFO, APP_RESOURCE, BACKEND, THEME } from './injection_keys'
import { markReducedMotion } from './motion'
import { applyTheme, chooseTheme } from './theme'
import { createTranslation } from './translation'
import './style.css'

// Events the shell delivers from here on reach the backend's listeners.
const backend = createBackend(window)

const translation = createTranslation(navigator.language)
const language = translation.global.locale.value
document.documentElement.lang = documentLanguage(language)
document.documentElement.dir = isRightToLeft(language) ? 'rtl' : 'ltr'

markReducedMotion(document)

const theme = chooseTheme(appResource)
console.log('theme', theme)
applyTheme(theme, document)

const app = createApp(App)
app.provide(BACKEND, backend)
app.provide(APP_INFO, appInfo)
app.provide(APP_RESOURCE, appResource)
app.provide(THEME, theme)
app.use(translation)
app.mount('#app')
