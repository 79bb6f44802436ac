import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vitest/config";

// The interface is embedded into the executable: one script and one style
// sheet under assets/ with content-hashed names, no code splitting.
export default defineConfig({
  base: "/",
  plugins: [tailwindcss()],
  esbuild: { jsx: "automatic" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
      },
    },
  },
  server: {
    // `VL_DEVSERVE=http://127.0.0.1:PORT npm run dev`: the local API calls
    // (every POST and GET /favicon) go to a running vellumark-devserve.
    proxy: process.env.VL_DEVSERVE
      ? {
          "^/.*": {
            target: process.env.VL_DEVSERVE,
            bypass: (req) => (req.method === "POST" || req.url?.startsWith("/favicon") ? undefined : req.url),
          },
        }
      : undefined,
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "node",
    setupFiles: ["src/test/setup.ts"],
  },
});
