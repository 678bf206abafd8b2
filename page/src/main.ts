import { createApp } from 'vue'
import App from './App.vue'
import { appInfo, appResource, theme } from './branding'
import './style.css'

console.log('theme', theme)
const app = createApp(App)
app.provide('appInfo', appInfo)
app.provide('appResource', appResource)
app.provide('theme', theme)
app.mount('#app')
