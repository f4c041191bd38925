import './style.css';
import { PAGE_VERSION } from './version.js';

document.getElementById('app-version').textContent = `v${PAGE_VERSION}`;
