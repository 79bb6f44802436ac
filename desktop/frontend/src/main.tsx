import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { useLanguage } from "./i18n";
import { allowsContextMenu } from "./lib/logic";
import { initTheme } from "./stores/theme";
import "./index.css";

// 1. Theme, before anything is drawn.
initTheme();

// 2. The webview's own menu appears only inside text fields.
document.addEventListener("contextmenu", (e) => {
  if (!allowsContextMenu(e.target)) e.preventDefault();
});

// 3. Language: English until the stored choice or the detection answers.
void useLanguage.getState().choose();

// 4. The root screen asks for the status once it is shown.
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
