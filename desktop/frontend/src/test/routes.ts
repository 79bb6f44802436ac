// A stand-in for the local API in store tests: answers `call` from a table of
// route handlers, and fails a call to a route the table does not hold.
import type { Api, Req, Res, Route } from "../lib/api";

export type RouteTable = { [P in Route]?: (body: Req<P>) => Res<P> | Promise<Res<P>> };

export function routeApi(table: RouteTable): Api {
  return {
    call: async <P extends Route>(path: P, body: Req<P>): Promise<Res<P>> => {
      const handler = table[path] as ((body: Req<P>) => Res<P> | Promise<Res<P>>) | undefined;
      if (!handler) throw new Error(`${path}: no handler in this test`);
      return handler(body);
    },
  };
}

export const ok = { ok: true } as const;
