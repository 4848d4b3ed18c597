// Every screen in the launcher window and in Chromium, in English.
import { screensInWindow } from './window_looks.mjs';

screensInWindow('en');
